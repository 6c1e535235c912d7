// Class registry: records in a block pool, indexed by two AVL dictionaries
// (by name atom and by the low 24 bits of the type id). Descriptors live on
// the heap; the registry only grows. A reset (tests only) starts a new one
// and keeps the old records where they are, for what still points at them.
#include "engine/machine/classes.h"

#include "engine/machine/atom.h"
#include "engine/ds/avltree.h"
#include "engine/log.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"

#include <cstdlib>
#include <iterator>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

static block_pool *classes_pool;
static avl_tree *classes_by_name;
static avl_tree *classes_by_id;
// The class of each name atom, beside classes_by_name: the parser asks for
// every name it reads whether it names a class, which this answers without
// a search. Names below 0 or from CLASSES_NAME_INDEX_MAX up (and every
// name, when the index could not grow) are looked up in the tree.
constexpr int32_t CLASSES_NAME_INDEX_MAX = 1 << 16;
static std::vector<class_record *> classes_name_index;
static bool classes_name_index_failed;
static int32_t classes_next_script_type = TYPE_FIRST_SCRIPT;
static int32_t classes_last_slot_id; // slot ids are shared by all classes, from 1
static wstring *classes_type_name_text;
static wstring *classes_field_path_text;
static class_signature_check classes_signature_check;
static bool classes_modules_registered;
// The record pools of registries given up by classes_reset: objects and
// compiled trees made before a reset may still point at their records.
static std::vector<block_pool *> classes_retired_pools;
static uint32_t classes_registry_count; // resets so far
// Moves on with every change of classes, properties, parents or handler
// bindings; lookup caches compare it.
uint32_t classes_generation_count = 1;

// The method each native function serves; null for one registered more
// than once with different arguments.
static std::unordered_map<native_function, const method_descriptor *> classes_method_of_native;

// Deepest member path field_path_for_offset follows; a value type that
// contains itself at offset 0 would otherwise never end.
static const int32_t CLASSES_MAX_PATH_DEPTH = 32;

static int classes_compare_name(const void *search_key, const void *node_key)
{
    int32_t a = *static_cast<const int32_t *>(search_key);
    int32_t b = *static_cast<const int32_t *>(node_key);
    return a < b ? -1 : a > b ? 1 : 0;
}

static int classes_compare_id(const void *search_key, const void *node_key)
{
    int32_t a = *static_cast<const int32_t *>(search_key) & TYPE_ELEMENT_MASK;
    int32_t b = *static_cast<const int32_t *>(node_key) & TYPE_ELEMENT_MASK;
    return a < b ? -1 : a > b ? 1 : 0;
}

static type_id classes_parent_of(type_id type)
{
    class_record *c = find_class(type);
    return c && c->parent ? c->parent->type_id : -1;
}

static bool classes_named_array(type_id type, type_id *element, int32_t *dims)
{
    class_record *c = find_class(type);
    if (!c || c->array_dimensions <= 0) return false;
    *element = c->array_element_type;
    *dims = c->array_dimensions;
    return true;
}

static const type_class_hooks classes_type_hooks = {classes_parent_of, classes_named_array};

static class_record *classes_make_record(int32_t type_id, int32_t instance_size, int32_t name,
                                         init_callback init, uint32_t flags);

// Pool, dictionaries, the type system's hooks and the two hidden classes
// every lookup relies on: made by the first registry call of any kind.
static void classes_ensure()
{
    if (classes_pool) return;
    classes_pool = pool_create(int32_t(sizeof(class_record)));
    classes_by_name = avlNewTree(classes_compare_name, 0, 0);
    classes_by_id = avlNewTree(classes_compare_id, 0, 0);
    type_set_class_hooks(&classes_type_hooks);
    classes_make_record(TYPE_NONE, 0, atom_intern_name("NONE"), nullptr, CLASS_HIDDEN);
    classes_make_record(TYPE_UNKNOWN, 0, atom_intern_name("UNKNOWN"), nullptr, CLASS_HIDDEN);
}

void classes_register_modules(const class_module_fn *modules)
{
    classes_ensure();
    if (classes_modules_registered) return;
    classes_modules_registered = true;
    for (int i = 0; modules && modules[i]; i++) modules[i]();
}

void classes_reset()
{
    if (classes_pool) classes_retired_pools.push_back(classes_pool);
    if (classes_by_name) avlFreeTree(classes_by_name, nullptr);
    if (classes_by_id) avlFreeTree(classes_by_id, nullptr);
    classes_pool = nullptr;
    classes_by_name = nullptr;
    classes_by_id = nullptr;
    classes_name_index.clear();
    classes_name_index_failed = false;
    classes_next_script_type = TYPE_FIRST_SCRIPT;
    classes_last_slot_id = 0;
    classes_method_of_native.clear();
    classes_modules_registered = false;
    type_set_class_hooks(nullptr);
    classes_generation_count++;
    classes_registry_count++;
}

static bool classes_name_indexed(int32_t name)
{
    return name >= 0 && name < CLASSES_NAME_INDEX_MAX && !classes_name_index_failed;
}

static void classes_index_name(int32_t name, class_record *c)
{
    if (!classes_name_indexed(name)) return;
    try {
        if (size_t(name) >= classes_name_index.size()) classes_name_index.resize(size_t(name) + 1);
        classes_name_index[size_t(name)] = c;
    } catch (const std::bad_alloc &) {
        classes_name_index_failed = true;
    }
}

// A second record with a registered id or name is refused by that
// dictionary alone: an alias keeps its own name but shares the id.
static class_record *classes_make_record(int32_t type_id, int32_t instance_size, int32_t name,
                                         init_callback init, uint32_t flags)
{
    classes_ensure();
    auto *c = static_cast<class_record *>(pool_alloc_zeroed(classes_pool));
    classes_generation_count++;
    c->type_id = type_id;
    c->name = name;
    c->instance_size = instance_size;
    c->init = init;
    c->flags = flags;
    c->symbol_node = symbol_node_new(name, c);
    avlInsert(classes_by_id, &c->type_id, c);
    if (avlInsert(classes_by_name, &c->name, c) == 0) classes_index_name(name, c);
    c->base_type = base_builtin_type(type_id);
    return c;
}

class_record *register_class(int32_t type_id, int32_t instance_size, int32_t name, init_callback init)
{
    return classes_make_record(type_id, instance_size, name, init, 0);
}

class_record *register_class_hidden(int32_t type_id, int32_t instance_size, int32_t name, init_callback init)
{
    return classes_make_record(type_id, instance_size, name, init, CLASS_HIDDEN);
}

class_record *class_new_dynamic(int32_t name)
{
    return classes_make_record(classes_next_script_type++, 0, name, nullptr, 0);
}

void set_parent_class(int32_t type_id, int32_t parent_type_id)
{
    class_record *c = find_class(type_id);
    if (!c) return;
    class_record *parent = find_class(parent_type_id);
    // A parent at or below the class would close a loop in every chain walk.
    for (class_record *p = parent; p; p = p->parent)
        if (p == c) return;
    c->parent = parent;
    c->base_type = base_builtin_type(c->type_id);
    classes_generation_count++;
    if (parent && type_is_script_class(c->type_id)) c->instance_size += parent->instance_size;
    static const uint32_t visobj_flags[] = {CLASS_VISOBJ, CLASS_VISOBJ_2D, CLASS_VISOBJ_3D,
                                            CLASS_VISOBJ_CAMERA, CLASS_VISOBJ_CAMERA_AND_3D};
    c->flags &= ~(CLASS_VISOBJ | CLASS_VISOBJ_2D | CLASS_VISOBJ_3D | CLASS_VISOBJ_CAMERA |
                  CLASS_VISOBJ_CAMERA_AND_3D);
    for (class_record *p = parent; p; p = p->parent) {
        int32_t id = p->type_id & TYPE_ELEMENT_MASK;
        if (id >= 29 && id <= 33) c->flags |= visobj_flags[id - 29];
    }
}

uint64_t class_narrow_value(int32_t value_type, class_value value, bool keep_references)
{
    int32_t kind = type_kind(value_type);
    if (kind == KIND_OBJECT) return keep_references && value.kind != KIND_REAL64 ? value.payload : 0;
    if (kind < KIND_INT8 || kind > KIND_REAL64 || value.kind == KIND_VOID || value.kind == KIND_OBJECT)
        return 0;
    uint64_t slot = 0;
    if (!convert_value(&slot, kind, value.payload, value.kind)) return 0;
    switch (kind) {
        case KIND_INT8:
        case KIND_UINT8: return slot & 0xFF;
        case KIND_INT16:
        case KIND_UINT16: return slot & 0xFFFF;
        case KIND_INT32:
        case KIND_UINT32:
        case KIND_REAL32: return slot & 0xFFFFFFFFu;
        default: return slot;
    }
}

// A refused registration is a fault of the module that made it: said once
// on the log, so no member can go missing without a word.
static void classes_warn_refused(const char *what, int32_t type_id, const char *name, const char *reason)
{
    class_record *c = find_class(type_id);
    const wstring *class_text = c ? atom_text(c->name) : nullptr;
    if (class_text)
        log_printf("warn: %s %ls.%s not registered: %s\n", what, wstring_chars(class_text), name ? name : "?",
                   reason);
    else
        log_printf("warn: %s %s of type %d not registered: %s\n", what, name ? name : "?", int(type_id),
                   reason);
}

// Descriptors, slots and bindings: zeroed heap blocks, never freed.
template <typename T>
static T *classes_new_zeroed()
{
    return static_cast<T *>(calloc(1, sizeof(T)));
}

static property_descriptor *classes_new_property(int32_t name, class_record *owner, int32_t offset,
                                                 int32_t value_type)
{
    auto *p = classes_new_zeroed<property_descriptor>();
    if (!p) return nullptr;
    p->name = name;
    p->owner = owner;
    p->offset = offset;
    p->size = type_size(value_type);
    p->value_type = value_type;
    p->next = owner->properties;
    owner->properties = p;
    classes_generation_count++;
    return p;
}

property_descriptor *class_register_property_value(const char *name, int32_t owner_type, int32_t offset,
                                                   int32_t value_type, setter_callback setter,
                                                   class_value default_value, int32_t flags)
{
    class_record *owner = find_class(owner_type);
    if (!owner || !name) {
        classes_warn_refused("property", owner_type, name, "its class is not registered");
        return nullptr;
    }
    property_descriptor *p = classes_new_property(atom_intern_name(name), owner, offset, value_type);
    if (!p) return nullptr;
    p->setter = setter;
    p->flags = flags;
    p->default_value = class_narrow_value(value_type, default_value, false);
    return p;
}

property_descriptor *register_array_property(const char *name, int32_t owner_type, int32_t offset,
                                             int32_t element_type, array_fill_hook fill, array_get_hook get,
                                             array_put_hook put, array_free_hook free_hook,
                                             array_clear_hook clear, array_count_hook count)
{
    class_record *owner = find_class(owner_type);
    if (!owner || !name) return nullptr;
    property_descriptor *p =
        classes_new_property(atom_intern_name(name), owner, offset, element_type + (1 << TYPE_DIMS_SHIFT));
    if (p) p->hooks = {fill, get, put, free_hook, clear, count};
    return p;
}

// words: result count, result types, parameter count, parameter types (the
// first being the self type).
// True when two registrations take the same arguments and give the same
// results; receivers differ only in their class.
static bool classes_same_arguments(const method_descriptor *a, const method_descriptor *b)
{
    if (a->param_count != b->param_count || a->result_count != b->result_count ||
        (a->self_type == TYPE_NONE) != (b->self_type == TYPE_NONE) ||
        class_is_object_type(a->self_type) != class_is_object_type(b->self_type))
        return false;
    int32_t params = a->param_count < 0 ? 1 : a->param_count;
    return memcmp(a->param_types, b->param_types, size_t(params) * sizeof(int32_t)) == 0 &&
           memcmp(a->result_types, b->result_types, size_t(a->result_count) * sizeof(int32_t)) == 0;
}

static void classes_index_native(const method_descriptor *m)
{
    if (!m->native) return;
    auto [at, fresh] = classes_method_of_native.emplace(m->native, m);
    if (!fresh && at->second && !classes_same_arguments(at->second, m)) at->second = nullptr;
    classes_note_change();
}

method_descriptor *class_register_method_words(const char *name, bool has_owner, int32_t owner_type,
                                               native_function native, const int32_t *words,
                                               int32_t word_count)
{
    // The class named for the warning: the owner, else the first parameter
    // type where the words reach it.
    int32_t results = word_count > 0 ? words[0] : -1;
    int32_t named = has_owner                                                            ? owner_type
                    : results >= 0 && 2 + results < word_count && words[1 + results] > 0 ? words[2 + results]
                                                                                         : TYPE_NONE;
    if (!name || word_count < 2 || results < 0 || results > word_count - 2) {
        classes_warn_refused("method", named, name, "its type words do not match their counts");
        return nullptr;
    }
    int32_t params = words[1 + results];
    if (params < 0 || 2 + results + params != word_count) {
        classes_warn_refused("method", named, name, "its type words do not match their counts");
        return nullptr;
    }
    const int32_t *result_types = words + 1;
    const int32_t *param_types = words + 2 + results;
    int32_t self_type = params > 0 ? param_types[0] : TYPE_NONE;
    class_record *owner = find_class(has_owner ? owner_type : self_type);
    if (!owner) {
        classes_warn_refused("method", named, name, "its class is not registered");
        return nullptr;
    }

    int32_t rest = params > 0 ? params - 1 : 0;
    auto *m = static_cast<method_descriptor *>(
        calloc(1, sizeof(method_descriptor) + size_t(results + rest) * sizeof(int32_t)));
    if (!m) return nullptr;
    auto *types = reinterpret_cast<int32_t *>(m + 1);
    memcpy(types, result_types, size_t(results) * sizeof(int32_t));
    memcpy(types + results, param_types + 1, size_t(rest) * sizeof(int32_t));
    m->name = atom_intern_name(name);
    m->owner = owner;
    m->result_count = results;
    m->result_types = types;
    m->self_type = self_type;
    m->param_count = rest;
    m->param_types = types + results;
    // One parameter of one array dimension: any number of arguments of the element type.
    const int32_t one_dimension = 1 << TYPE_DIMS_SHIFT;
    if (params == 2 && (types[results] & one_dimension)) {
        types[results] &= ~one_dimension;
        m->param_count = -1;
    }
    m->native = native;
    m->next = owner->methods;
    owner->methods = m;
    classes_index_native(m);
    return m;
}

bool class_is_object_type(int32_t type_id)
{
    return type_id != TYPE_NONE && type_kind(type_id) == KIND_OBJECT;
}

const method_descriptor *class_method_of_native(native_function native)
{
    auto found = classes_method_of_native.find(native);
    return found == classes_method_of_native.end() ? nullptr : found->second;
}

class_constant *class_register_constant_value(const char *name, int32_t owner_type, int32_t value_type,
                                              class_value value)
{
    class_record *owner = find_class(owner_type);
    if (!owner || !name) {
        classes_warn_refused("constant", owner_type, name, "its class is not registered");
        return nullptr;
    }
    auto *k = classes_new_zeroed<class_constant>();
    if (!k) return nullptr;
    k->name = atom_intern_name(name);
    k->value_type = value_type;
    k->value = class_narrow_value(value_type, value, true);
    k->next = owner->constants;
    owner->constants = k;
    return k;
}

// Fields of script classes are placed at their natural alignment (at most 8
// bytes), so that natives and the machine may read them as plain values.
int32_t class_add_field(int32_t name, int32_t type_id, int32_t value_type)
{
    class_record *c = find_class(type_id);
    if (!c) return -1;
    for (property_descriptor *p = c->properties; p; p = p->next)
        if (p->name == name) return p->offset;
    int32_t size = type_size(value_type);
    int32_t align = size >= 8 ? 8 : size >= 4 ? 4 : size >= 2 ? 2 : 1;
    int32_t offset = (c->instance_size + align - 1) & ~(align - 1);
    property_descriptor *p = classes_new_property(name, c, offset, value_type);
    if (!p) return -1;
    c->instance_size = offset + size;
    return offset;
}

int32_t class_add_event_slot(int32_t name, int32_t type_id, syntax_node *declaration)
{
    class_record *c = find_class(type_id);
    if (!c) return 0;
    auto *s = classes_new_zeroed<script_event_slot>();
    if (!s) return 0;
    s->name = name;
    s->owner = c;
    s->slot_id = ++classes_last_slot_id;
    s->declaration = declaration;
    s->next = c->event_slots;
    c->event_slots = s;
    classes_generation_count++;
    return s->slot_id;
}

class_signature_check class_set_signature_check(class_signature_check check)
{
    class_signature_check replaced = classes_signature_check;
    classes_signature_check = check;
    return replaced;
}

script_handler_binding *class_bind_handler(int32_t name, int32_t type_id, syntax_node *handler)
{
    class_record *c = find_class(type_id);
    if (!c) return nullptr;
    auto *b = classes_new_zeroed<script_handler_binding>();
    if (!b) return nullptr;
    b->name = name;
    b->owner = c;
    b->handler = handler;
    b->next = c->handler_bindings;
    c->handler_bindings = b;
    classes_generation_count++;
    // Walking upwards, a later match overrides: the slot highest in the chain wins.
    for (class_record *k = c; k; k = k->parent)
        for (script_event_slot *s = k->event_slots; s; s = s->next)
            if (s->name == name &&
                (!classes_signature_check || classes_signature_check(s->declaration, handler)))
                b->slot_id = s->slot_id;
    return b;
}

property_handler_binding *property_add_handler(int32_t property_name, int32_t type_id, syntax_node *handler)
{
    class_record *c = find_class(type_id);
    if (!c) return nullptr;
    property_descriptor *p = c->properties;
    while (p && p->name != property_name) p = p->next;
    if (!p) return nullptr;
    auto *b = classes_new_zeroed<property_handler_binding>();
    if (!b) return nullptr;
    // The handler is a method node named on_get or on_set.
    syntax_node *handler_name = handler && handler->kind == NODE_METHOD ? node_right(handler) : nullptr;
    b->event_name = handler_name ? handler_name->atom : -1;
    b->owner = c;
    b->handler = handler;
    b->next = p->handlers;
    p->handlers = b;
    classes_generation_count++;
    return b;
}

void classes_note_change()
{
    classes_generation_count++;
}

// Ids found before, by their low bits: a record never leaves the registry
// and a later record of the same id never replaces it, so a found record
// stays the answer for its id until a reset (an entry of an earlier
// registry is passed over). Each thread keeps its own, so lookups from
// several threads stay reads of the shared registry.
struct classes_found_entry {
    int32_t key;
    uint32_t registry;    // classes_registry_count when it was found
    class_record *record; // null: nothing cached
};
static thread_local classes_found_entry classes_found[256];

class_record *find_class(int32_t type_id)
{
    if (!classes_by_id) return nullptr;
    int32_t key = type_id & TYPE_ELEMENT_MASK;
    classes_found_entry &cached = classes_found[uint32_t(key) % std::size(classes_found)];
    if (cached.record && cached.key == key && cached.registry == classes_registry_count) return cached.record;
    auto *c = static_cast<class_record *>(avlFind(classes_by_id, &key));
    if (c) cached = {key, classes_registry_count, c};
    return c;
}

class_record *find_class_by_name(int32_t name, bool include_hidden)
{
    if (!classes_by_name) return nullptr;
    class_record *c = nullptr;
    if (!classes_name_indexed(name))
        c = static_cast<class_record *>(avlFind(classes_by_name, &name));
    else if (size_t(name) < classes_name_index.size())
        c = classes_name_index[size_t(name)];
    if (c && (c->flags & CLASS_HIDDEN) && !include_hidden) return nullptr;
    return c;
}

int32_t class_name(int32_t type_id)
{
    class_record *c = find_class(type_id);
    return c ? c->name : -1;
}

// First entry of that name in the lists of the class and then its ancestors.
template <typename T, typename L>
static T *classes_find_in_chain(int32_t name, int32_t type_id, L list_of)
{
    for (class_record *c = find_class(type_id); c; c = c->parent)
        for (T *e = list_of(c); e; e = e->next)
            if (e->name == name) return e;
    return nullptr;
}

property_descriptor *find_property(int32_t name, int32_t type_id)
{
    return classes_find_in_chain<property_descriptor>(name, type_id,
                                                      [](class_record *c) { return c->properties; });
}

method_descriptor *find_method(int32_t name, int32_t type_id)
{
    return classes_find_in_chain<method_descriptor>(name, type_id,
                                                    [](class_record *c) { return c->methods; });
}

class_constant *find_constant(int32_t name, int32_t type_id)
{
    return classes_find_in_chain<class_constant>(name, type_id, [](class_record *c) { return c->constants; });
}

static wstring *classes_shared_text(wstring **text)
{
    if (!*text) *text = wstring_new();
    return wstring_clear(*text);
}

wstring *field_path_for_offset(int32_t type_id, int32_t target_type, int32_t offset)
{
    wstring *path = classes_shared_text(&classes_field_path_text);
    for (int32_t depth = 0; depth < CLASSES_MAX_PATH_DEPTH; depth++) {
        property_descriptor *found = nullptr;
        for (class_record *c = find_class(type_id); c && !found; c = c->parent)
            for (property_descriptor *p = c->properties; p && !found; p = p->next)
                if (offset >= p->offset && offset - p->offset < p->size) found = p;
        if (!found) break;
        path = wstring_append_char(path, u'.');
        path = wstring_append(path, atom_text(found->name));
        if (found->value_type == target_type) break;
        type_id = found->value_type;
        offset -= found->offset;
    }
    classes_field_path_text = path;
    return path;
}

wstring *type_name(int32_t type_id)
{
    wstring *text = classes_shared_text(&classes_type_name_text);
    int32_t name = class_name(type_id & TYPE_ELEMENT_MASK);
    if (name >= 0) text = wstring_append(text, atom_text(name));
    for (int32_t dims = (type_id & TYPE_DIMS_MASK) >> TYPE_DIMS_SHIFT; dims > 0; dims--)
        text = wstring_append_utf8(text, "[]");
    classes_type_name_text = text;
    return text;
}
