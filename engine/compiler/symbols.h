// The compiler's name layer: symbol records, nested scopes, the three storage
// areas of variables, member trees, the unresolved list and method lookup.
#pragma once
#include <cstdint>

struct syntax_node;
struct class_record;
struct method_descriptor;
struct event_row;
struct symbol_tree_node;
struct symbol_child_index;

enum symbol_kind : int32_t {
    SYMBOL_CONSTANT = 1,
    SYMBOL_VARIABLE = 2,
    SYMBOL_METHOD = 3,
    SYMBOL_NATIVE = 4,
    SYMBOL_FILE_ROOT = 5,
    SYMBOL_UNRESOLVED_OBJECT = 6,
    SYMBOL_UNRESOLVED_CALL = 7,
};

// Base registers of the three storage areas of variables.
enum : uint8_t {
    SYMBOL_BASE_STATIC_1 = 3, // top-level code outside methods and object bodies
    SYMBOL_BASE_STATIC_2 = 4, // define and instance bodies (one running total)
    SYMBOL_BASE_FRAME = 5,    // method frame: parameters above, locals below 0
};

// Offset of the last-declared parameter above the frame base (the saved
// frame base and the return position sit below it).
constexpr int32_t SYMBOL_PARAMETER_BASE = 8;

// Atom of the implicit `self` parameter.
constexpr int32_t SYMBOL_SELF_NAME = -1;

struct symbol_record {
    int32_t name;  // name atom (-1 for the implicit self parameter)
    int32_t type;  // constant/variable: type id; method: owning class (0 none);
                   // native reference and unresolved call: receiver class
    int32_t scope; // id of the scope it was declared in (0: global)
    int32_t kind;  // symbol_kind

    int64_t value;  // constant: the value stored at the width of its type
    int32_t offset; // variable: byte offset from its base register
    uint8_t base;   // variable: base register 3, 4 or 5

    // Methods.
    int32_t param_size;        // running size of the parameter block
    int32_t result_size;       // total size of the result block
    int32_t local_size;        // largest local frame reached
    int32_t frame_start;       // scope frame size where the method's locals start
    int32_t frame_kept;        // scope frame size below which a string local lies (none reuses it)
    int32_t code_offset;       // offset of its code in the code buffer, 0 until generated
    int32_t script_event;      // event: the class's event slot number (0: not an event)
    event_row *built_in_event; // built-in event of the same name, if any

    int32_t frame_size; // file root: top-level frame size

    // Variables: the node in a member tree whose children are the members of
    // an `instance` object (also the node of a variable in the global tree).
    symbol_tree_node *member_tree;
    // Method: the method, event or define node. Unresolved: the name node.
    syntax_node *definition;
    // Unresolved object: symbol of the element before it in a member chain.
    symbol_record *owner;
    // Object variable: the self node of the object body it was declared in.
    syntax_node *enclosing_self;
    // Native reference: the registered method.
    const method_descriptor *native;

    // Unresolved entries: where the name was used, and the list link.
    const char *file;
    int32_t line;
    int32_t serial; // order of entry, for dropping what a speculative parse added
    symbol_record *next_unresolved;

    // Chain of all symbols with this name; the head is in the atom record.
    symbol_record *next_of_same_name;
    // Method: the next older method of the same name declared in the same
    // scope (the list method lookups walk instead of the whole chain).
    symbol_record *next_method_in_scope;
};

struct scope_record {
    int32_t id;
    int32_t frame_size;
    scope_record *outer;
};

// Children are a list, newest first (the order every walk relies on). A node
// with many children also gets an index by name, made on a lookup and kept
// up to date by symbol_node_add_child; code that empties the list directly
// (first_child = null) leaves an index that the next lookup or addition sees
// is stale and drops.
struct symbol_tree_node {
    int32_t name;
    union {
        symbol_record *symbol;
        void *object; // a class record or an object, for trees that hold those
    };
    symbol_tree_node *parent;
    symbol_tree_node *first_child;
    symbol_tree_node *next_sibling;
    symbol_child_index *child_index; // null until the node has many children
};

// Parser state the name layer reads. The parser keeps these up to date (saving
// and restoring them around nested constructs) and may use them as its own.
struct symbol_parse_state {
    syntax_node *self_node;   // implicit self of the enclosing define/instance/method body
    syntax_node *method_node; // method or event being parsed (its symbol is the method's)
    syntax_node *define_node; // define being parsed (its symbol is the class's Init)
    bool raising;             // the operand of `raise` is being parsed
    bool speculating;         // a speculative parse runs: nothing is reported or counted
};
extern symbol_parse_state symbol_state;

// Makes the three pools (also done on first use; safe to call again).
void symbols_init();

symbol_record *symbol_alloc();
void symbol_free(symbol_record *symbol);

// Scopes.
int32_t scope_current_id();
scope_record *scope_current();
void scope_push();
// Opens a global scope (id 0) whose frame starts at the top-level frame size.
void scope_push_global();
void scope_pop();

// Declarations.
// The value is a payload of the type's kind, except real32, which takes a
// real64 payload and narrows it. A string constant keeps its own copy.
symbol_record *declare_constant(int32_t name, int32_t type, int64_t value);
symbol_record *find_constant_in_scope(int32_t name);
symbol_record *declare_variable(int32_t name, int32_t type);
symbol_record *declare_local(int32_t type, int32_t name);
symbol_record *declare_parameter(int32_t type, int32_t name);
void declare_parameters(syntax_node *parameters);
int32_t type_list_size(const syntax_node *types);
// Also sets definition->symbol and notes where the method's locals start (the
// current frame size; the method's own scope is pushed right after). The
// caller records result_size once the result types are parsed.
symbol_record *declare_method(int32_t name, int32_t owning_class, syntax_node *definition);

// Lookup and binding.
symbol_record *find_variable(int32_t name);
syntax_node *resolve_identifier(syntax_node *node, symbol_record *owner);
// The found part of resolve_identifier: binds the node to s, the variable
// find_variable gave for its name; null (reported) when the node indexes a
// name that is no array.
syntax_node *bind_identifier(syntax_node *node, symbol_record *s);
// The entry serves as the owner of the next chain element; the node's symbol
// stays null until bound. Nodes on the list must stay alive until bound,
// rewound or reported.
symbol_record *add_unresolved_object(syntax_node *node, symbol_record *owner);
// True when bound (call->symbol and call->type set); false when recorded as
// an unresolved call.
bool resolve_call(syntax_node *call);
symbol_record *find_method_symbol(int32_t name, int32_t class_type, const syntax_node *arguments);
symbol_record *native_method_ref(const syntax_node *arguments, int32_t receiver_class, int32_t name);
bool signature_matches(const syntax_node *arguments, const syntax_node *parameters);
bool type_accepts(int32_t argument_type, int32_t parameter_type);
void infer_types(syntax_node *node);

// Member trees. find_child gives the newest child of that name (the first
// in list order), through the node's index once it has more than
// SYMBOL_INDEX_MIN_CHILDREN children.
constexpr int32_t SYMBOL_INDEX_MIN_CHILDREN = 8;
symbol_tree_node *symbol_node_new(int32_t name, void *symbol_or_object);
symbol_tree_node *symbol_node_add_child(symbol_tree_node *parent, int32_t name, void *symbol_or_object);
symbol_tree_node *symbol_tree_copy(const symbol_tree_node *node);
symbol_tree_node *symbol_node_find_child(const symbol_tree_node *node, int32_t name);

// Compile-wide state used by the compile driver.
symbol_tree_node *symbols_global_tree();
// Flag 4 of a compile: new global tree, static-area-2 total and top-level
// frame size back to 0, no current self node.
void symbols_reset_globals();
// Running size of static area 2; the parser saves and restores it around a
// define body.
int32_t symbols_static2_size();
void symbols_set_static2_size(int32_t size);
int32_t symbols_toplevel_frame_size();
// A kind-5 symbol holding the top-level frame size.
symbol_record *symbol_file_root();
symbol_record *symbols_unresolved_first();
// The entry added last (an unresolved call's record serves as the owner of
// the chain element after the call until the call is bound).
symbol_record *symbols_unresolved_last();
// A speculative parse that is abandoned drops the unresolved entries it made
// (their nodes are about to be thrown away): take a mark before it, rewind
// to the mark when going back.
int32_t symbols_unresolved_mark();
void symbols_unresolved_rewind(int32_t mark);
// Flag 8 of a compile: reports every entry left, in list order, with the file
// and line of its use, each counted: "object '%ls' not defined", "method
// '%ls' not defined", "'%ls' is a class name" for a class name, "property
// '%ls' not defined in class '%ls'" for a member of a known value (a member
// of a name or call that is itself left is not reported apart). Then empties
// the list. Binds nothing: entries are bound when scopes close (a driver that
// wants its global scope's last forward uses bound pops that scope first).
// Returns the number reported.
int32_t symbols_report_unresolved();
