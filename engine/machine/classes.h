// Class registry: one class_record per script class (built-in classes that
// the class modules register at start-up and classes that scripts define),
// with its properties, native methods, constants, script event slots,
// handler bindings and live instances. The compiler resolves names against
// it; the virtual machine and the object layer create objects, run setters
// and dispatch methods and events through it.
#pragma once
#include "engine/ds/pool.h"
#include "engine/machine/types.h"
#include "engine/wstring.h"

#include <cstddef>
#include <cstdint>
#include <bit>
#include <type_traits>

struct object_header;    // script object (objects module)
struct symbol_tree_node; // compiler's member tree of a class (symbols module)
struct syntax_node;      // compiler's syntax tree (syntax module)
struct class_record;

// What creating an instance comes to when every level only sets property
// defaults: the block size and the bytes the block starts with (header
// zero). Valid while classes_generation() equals generation; image null
// when the class's levels need more (init callbacks, array properties).
struct object_size_class;
struct object_layout;
struct object_plan {
    uint32_t generation;
    int32_t block_size;
    uint8_t *image;
    int32_t array_fields;          // array properties whose ARRAYs creation makes after the image
    object_size_class *size_class; // the object module's blocks of block_size; null until found
    // The destroy hooks that have work for the class's instances, in the
    // order they were added: made while hooks_generation is 0 or stale (the
    // object module's count of hook changes, or classes_generation()).
    void (**destroy_hooks)(object_header *object);
    int32_t destroy_hook_count;
    uint32_t hooks_generation;
    uint32_t hooks_classes_generation;
    object_layout *layout; // the fields the object module visits (object_shared.h); null until asked
};

// A built-in function: takes its object and arguments from the virtual
// machine's stack and pushes its results there.
typedef void (*native_function)();
// Runs on every new instance at the class level that registered it.
typedef void (*init_callback)(object_header *object);
// Runs after a script wrote the property's field.
typedef void (*setter_callback)(object_header *object);

// Computed-element hooks of an array property; `user` is the owning object.
typedef void (*array_fill_hook)(void *user);
typedef void (*array_get_hook)(void *user, int64_t key, void *value);
typedef void (*array_put_hook)(void *user, int64_t key, void *value);
typedef void (*array_free_hook)(void *user);
typedef void (*array_clear_hook)(void *user);
typedef int32_t (*array_count_hook)(void *user);

struct array_element_hooks {
    array_fill_hook fill;
    array_get_hook get;
    array_put_hook put;
    array_free_hook free;
    array_clear_hook clear;
    array_count_hook count;
};

// class_record::flags
enum : uint32_t {
    CLASS_HIDDEN = 1u << 0,               // by-name lookup skips it unless asked
    CLASS_VISOBJ = 1u << 1,               // has VISOBJ (29) as an ancestor
    CLASS_VISOBJ_2D = 1u << 2,            // ... VISOBJ_2D (30)
    CLASS_VISOBJ_3D = 1u << 3,            // ... VISOBJ_3D (31)
    CLASS_VISOBJ_CAMERA = 1u << 4,        // ... VISOBJ_CAMERA (32)
    CLASS_VISOBJ_CAMERA_AND_3D = 1u << 5, // ... VISOBJ_CAMERA_AND_3D (33)
};

// property_descriptor::flags
enum : int32_t {
    PROPERTY_TRANSIENT = 1, // skipped by the object source writer and the file collector
};

// A handler bound to a property's on_get or on_set.
struct property_handler_binding {
    int32_t event_name; // atom of on_get or on_set
    class_record *owner;
    int32_t reserved; // stays 0
    syntax_node *handler;
    property_handler_binding *next;
};

struct property_descriptor {
    int32_t name;        // atom
    class_record *owner; // declaring class
    int32_t offset;      // byte offset of the field in an instance
    int32_t size;        // type_size of the value type
    int32_t value_type;  // array properties: type_make_array(element, 1)
    setter_callback setter;
    int32_t flags;                      // PROPERTY_TRANSIENT
    uint64_t default_value;             // narrowed to the value type, stored in the low bytes
    property_handler_binding *handlers; // on_get/on_set bindings, newest first
    array_element_hooks hooks;          // array properties only
    property_descriptor *next;
};

// Where the arguments of a call of a method lie on the stack, as the
// machine checks them before the native runs (vm.cpp).
constexpr int32_t METHOD_LAYOUT_OBJECTS = 4; // object parameters noted by place
struct method_call_layout {
    uint32_t generation;    // classes_generation() when worked out; 0: not yet
    int32_t receiver_below; // argument bytes between sp and the receiver; -1: not fixed
    bool any_array;         // the self type is an ARRAY type: every ARRAY receiver fits
    // The object parameters' places, in bytes below the receiver; a count
    // of -1: more of them than noted (the parameters are walked).
    int8_t object_count;
    int16_t object_below[METHOD_LAYOUT_OBJECTS];
};

struct method_descriptor {
    int32_t name; // atom
    class_record *owner;
    int32_t result_count;
    const int32_t *result_types;
    int32_t self_type;   // type the method is called on; 0 for a global function
    int32_t param_count; // parameters after self; -1: any number of param_types[0]
    const int32_t *param_types;
    native_function native;
    // The native gives a null receiver a meaning of its own: the machine
    // lets it run on null (a destroyed receiver arrives as null).
    bool takes_null;
    // The receiver may be a value that is no object (a string): it reaches
    // the native as it is.
    bool takes_value;
    method_descriptor *next;
    // The machine's note of where a call's arguments lie (vm.cpp), worked
    // out at the first call and again once the class registry changed.
    mutable method_call_layout layout;
};

struct class_constant {
    int32_t name; // atom
    int32_t value_type;
    uint64_t value; // narrowed to the value type
    class_constant *next;
};

// An event declared in a script class body.
struct script_event_slot {
    int32_t name; // atom
    class_record *owner;
    int32_t slot_id;          // from one counter shared by all classes, from 1
    syntax_node *declaration; // for signature checks of handlers
    script_event_slot *next;
};

// A method of a script class body bound to an event or property of that name.
struct script_handler_binding {
    int32_t name; // atom
    class_record *owner;
    int32_t slot_id; // the matching event slot, 0 when none matched
    syntax_node *handler;
    script_handler_binding *next;
};

struct class_record {
    int32_t type_id;
    int32_t base_type;     // nearest built-in type id along the parent chain
    int32_t name;          // atom
    uint32_t flags;        // CLASS_HIDDEN, CLASS_VISOBJ...
    int32_t instance_size; // bytes of an instance, header included
    class_record *parent;  // null for a root class
    init_callback init;
    syntax_node *script_initializer;          // compiled Init of a script-defined class
    int32_t array_element_type;               // named array types: element type
    int32_t array_dimensions;                 // named array types: dimension count, else 0
    symbol_tree_node *symbol_node;            // compiler's member tree for the class
    property_descriptor *properties;          // newest first
    method_descriptor *methods;               // newest first
    script_handler_binding *handler_bindings; // newest first
    class_constant *constants;                // newest first
    script_event_slot *event_slots;           // newest first
    item_table *instances;                    // objects of script-defined classes at or below this level
    object_plan *plan;                        // the object module's creation cache; null until used
};

// --- Registration (class modules, in the order of register_all_classes) ---

// A class module's registration function.
typedef void (*class_module_fn)();
// Builds the registry (record pool, NONE and UNKNOWN, then each module of the
// null-ended table in its order). Runs once; later calls do nothing. The
// program's top (register_all_classes) owns the table.
void classes_register_modules(const class_module_fn *modules);
// Back to the registry of a process that registered nothing: no class, no
// modules run (the next classes_register_modules runs them again), script
// type ids from 178 and event slot ids from 1 again, no type system hooks.
// The old records stay allocated, so objects made before stay readable.
// The compiler's signature check stays installed. For tests, which each
// need the registry they set up.
void classes_reset();

// A new record. A type id that is already registered makes an alias: the
// name finds the new record, but find_class of the id keeps the first one.
// A name that is already registered is not entered again by name.
class_record *register_class(int32_t type_id, int32_t instance_size, int32_t name, init_callback init);
class_record *register_class_hidden(int32_t type_id, int32_t instance_size, int32_t name, init_callback init);
// Sets parent, base type and VISOBJ flags; a script-defined class (id above
// 177) also grows by the parent's instance size, so its own fields follow the
// parent's. An unknown parent id leaves the class without a parent.
void set_parent_class(int32_t type_id, int32_t parent_type_id);
// Record of a script-defined class with the next script type id (178, 179, ...).
class_record *class_new_dynamic(int32_t name);

// Internal forms of the templates below: a value with its kind (4 signed
// integer, 8 unsigned integer, 10 real64, 14 reference, 0 none).
struct class_value {
    uint64_t payload;
    int32_t kind;
};

template <typename T>
inline class_value class_value_of(T v)
{
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
        return {0, 14};
    } else if constexpr (std::is_pointer_v<T>) {
        return {static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v)), 14};
    } else if constexpr (std::is_enum_v<T>) {
        return class_value_of(static_cast<std::underlying_type_t<T>>(v));
    } else if constexpr (std::is_floating_point_v<T>) {
        return {std::bit_cast<uint64_t>(static_cast<double>(v)), 10};
    } else {
        static_assert(std::is_integral_v<T>, "a default or constant must be a number or a pointer");
        if constexpr (std::is_signed_v<T>)
            return {static_cast<uint64_t>(static_cast<int64_t>(v)), 4};
        else
            return {static_cast<uint64_t>(v), 8};
    }
}

// The value narrowed to value_type: integer and real kinds convert and keep
// their width; strings, variants, arrays and kind 0 give 0; references give 0
// unless keep_references (constants keep their 64 bits).
uint64_t class_narrow_value(int32_t value_type, class_value value, bool keep_references);

property_descriptor *class_register_property_value(const char *name, int32_t owner_type, int32_t offset,
                                                   int32_t value_type, setter_callback setter,
                                                   class_value default_value, int32_t flags);
method_descriptor *class_register_method_words(const char *name, bool has_owner, int32_t owner_type,
                                               native_function native, const int32_t *words,
                                               int32_t word_count);
class_constant *class_register_constant_value(const char *name, int32_t owner_type, int32_t value_type,
                                              class_value value);

// Prepends a property; the default (any number, or 0/nullptr) is narrowed to
// the value type. Returns null when the owner class does not exist.
template <typename T>
inline property_descriptor *register_property(const char *name, int32_t owner_type, int32_t offset,
                                              int32_t value_type, setter_callback setter, T default_value)
{
    return class_register_property_value(name, owner_type, offset, value_type, setter,
                                         class_value_of(default_value), 0);
}

template <typename T>
inline property_descriptor *register_transient_property(const char *name, int32_t owner_type, int32_t offset,
                                                        int32_t value_type, setter_callback setter,
                                                        T default_value)
{
    return class_register_property_value(name, owner_type, offset, value_type, setter,
                                         class_value_of(default_value), PROPERTY_TRANSIENT);
}

// Property of type element + one dimension, without setter or default.
property_descriptor *register_array_property(const char *name, int32_t owner_type, int32_t offset,
                                             int32_t element_type, array_fill_hook fill, array_get_hook get,
                                             array_put_hook put, array_free_hook free_hook,
                                             array_clear_hook clear, array_count_hook count);

template <typename W>
inline constexpr bool class_is_type_word = std::is_integral_v<W> || std::is_enum_v<W>;

// register_method(name, native, result count, result types..., parameter
// count, parameter types...): the first parameter type is the self type and
// the method goes to its class; with parameter count 0 it is a global
// function owned by NONE. Parameter count 2 with a second type carrying one
// array dimension (bit 24) makes a method taking any number of arguments of
// that type. A word list that does not match its counts registers nothing
// and returns null, as does a self type without a class.
template <typename... W>
inline method_descriptor *register_method(const char *name, native_function native, W... words)
{
    static_assert((class_is_type_word<W> && ...), "counts and type ids are integers");
    const int32_t list[] = {0, static_cast<int32_t>(words)...};
    return class_register_method_words(name, false, 0, native, list + 1, int32_t(sizeof...(W)));
}

// The same, attached to the given owner class.
template <typename... W>
inline method_descriptor *register_static_method(const char *name, int32_t owner_type, native_function native,
                                                 W... words)
{
    static_assert((class_is_type_word<W> && ...), "counts and type ids are integers");
    const int32_t list[] = {0, static_cast<int32_t>(words)...};
    return class_register_method_words(name, true, owner_type, native, list + 1, int32_t(sizeof...(W)));
}

// Prepends a constant; the value (any number, or a pointer for a reference
// type) is narrowed to the value type.
template <typename T>
inline class_constant *register_constant(const char *name, int32_t owner_type, int32_t value_type, T value)
{
    return class_register_constant_value(name, owner_type, value_type, class_value_of(value));
}

// --- Compiler-facing operations ---

// Offset of the field: an existing property of that name in the class itself,
// or a new one at the current instance size (the class then grows by the
// value type's size). -1 when the class does not exist.
int32_t class_add_field(int32_t name, int32_t type_id, int32_t value_type);
// New event slot with the next shared slot id; 0 when the class does not exist.
int32_t class_add_event_slot(int32_t name, int32_t type_id, syntax_node *declaration);
// Prepends a handler binding; its slot id is that of the same-named event
// slot highest in the class chain whose declaration matches the handler.
script_handler_binding *class_bind_handler(int32_t name, int32_t type_id, syntax_node *handler);
// Prepends an on_get/on_set binding (the handler's own name) to the property
// of that name declared in the class itself; null when there is none.
property_handler_binding *property_add_handler(int32_t property_name, int32_t type_id, syntax_node *handler);

// Decides whether a handler's signature matches an event slot's declaration.
// Installed by the compiler; without one, every same-named slot matches.
// Gives the check it replaces (a test puts the compiler's back).
typedef bool (*class_signature_check)(const syntax_node *slot_declaration, const syntax_node *handler);
class_signature_check class_set_signature_check(class_signature_check check);

// --- Lookups ---

// Changes with every class, parent, property, method, event slot or handler binding
// added; code that edits the registry's lists itself calls
// classes_note_change. Caches of lookups are valid while it stays the same.
extern uint32_t classes_generation_count;
inline uint32_t classes_generation()
{
    return classes_generation_count;
}
void classes_note_change();

class_record *find_class(int32_t type_id); // by the low 24 bits
// True for a type whose values are script objects (of kind object: array
// types, `object` and the classes above it); numbers, strings and variants
// are not, although their classes derive from `object`.
bool class_is_object_type(int32_t type_id);
// The method a native function was registered for; null when none, or when
// it was registered more than once with different parameters or results.
const method_descriptor *class_method_of_native(native_function native);
class_record *find_class_by_name(int32_t name, bool include_hidden);
int32_t class_name(int32_t type_id); // name atom, -1 when none
// First match in the class, then in each ancestor; null when none.
property_descriptor *find_property(int32_t name, int32_t type_id);
method_descriptor *find_method(int32_t name, int32_t type_id);
class_constant *find_constant(int32_t name, int32_t type_id);
// Member path (".name" per level) from the class to the field at the offset,
// down to a field of target_type. A shared string, emptied by every call.
wstring *field_path_for_offset(int32_t type_id, int32_t target_type, int32_t offset);
// Class name followed by "[]" per array dimension. A shared string.
wstring *type_name(int32_t type_id);
