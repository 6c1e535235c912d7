// The `object` class: its natives (the tree, names and types, properties
// as an array, copying, saving and loading through the host's writer and
// loader) over the object module of object.cpp.
#include "engine/machine/object.h"
#include "engine/machine/object_shared.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// Lets scripts call the object module: a native takes its arguments off the machine's stack, last
// one first and the receiver at the end, does its work through the object functions and pushes a
// result where its registration declares one. Receivers pass through object_pop, except in
// is_undef, so a released object reaches the code as null and is handled like no object. The
// result strings, the properties array, the writer and the loader are module state that outlives a
// call, so a later call can reuse what an earlier one handed out. register_object_classes ties the
// natives to their script names, with counts and types that have to match what each one pops and
// pushes.
static wstring *object_nameof_text;
// Kept apart from the nameof text, so that an expression using both results does not have one
// overwrite the other.
static wstring *object_typeof_text;
// The one array that every call of properties answers. The next call empties and refills it, so a
// script that holds on to the result sees it change to the properties of another object.
static array_object *object_properties_array;

// Starts with all three functions null, which the save natives read as no writer installed.
static object_source_writer object_writer;
static object_load_hook object_loader;

void object_set_source_writer(const object_source_writer *writer)
{
    // The structure is copied, so the caller's need not outlive the call. Null sets all three
    // functions back to null.
    object_writer = writer ? *writer : object_source_writer{};
}

void object_set_load_hook(object_load_hook hook)
{
    // Null takes the loader away again; object_load tests for that before calling it.
    object_loader = hook;
}

// --- Natives: the object is pushed first, arguments after it ---

// The object argument, or null for one that is released already: a script
// may still hold a variable naming a destroyed object, and the methods must
// neither link it into the tree nor write into its released memory.
static object_header *object_pop()
{
    // The value leaves the stack even when the answer is null, so natives that return early still
    // leave the stack balanced.
    object_header *o = vm_pop_object();
    return object_is_live(o) ? o : nullptr;
}

// A module-level result string: reused while nobody but this module holds
// it, replaced (the module letting go of its reference) when a caller kept it.
static wstring *object_shared_result(wstring **shared, const char16_t *text)
{
    // The module's own reference counts as 1, so a count of 2 or more means that somebody kept the
    // last result. Writing into it would change the text under that holder, so the module gives up
    // its reference and starts a new string below.
    if (*shared && (*shared)->refcount > 1) {
        vm_string_unref(*shared);
        *shared = nullptr;
    }
    if (!*shared) {
        *shared = wstring_new();
        (*shared)->refcount = 1;
    }
    // The count is carried over the call, since wstring_set_wide answers the string to use from
    // now on and that string must show the same holders. Getting here means the count is at most
    // 1, the module's own.
    int32_t count = (*shared)->refcount;
    *shared = wstring_set_wide(*shared, text);
    (*shared)->refcount = count;
    return *shared;
}

// Element i names objects[i], so the order of the vector is the order the script sees. No objects
// give an empty array, while null means that memory ran out.
static array_object *object_new_object_array(const std::vector<object_header *> &objects)
{
    array_object *a = array_new(TYPE_OBJECT, 1);
    for (size_t i = 0; a && i < objects.size(); i++) {
        uint64_t *slot = array_at_index(a->table, int64_t(i));
        if (!slot) { // memory ran out: no result
            array_destroy(a);
            return nullptr;
        }
        *slot = object_address(objects[i]);
    }
    return a;
}

// A null array is pushed as a null object; the header's address is taken only when there is an
// array.
static void object_push_array(array_object *a)
{
    vm_push_object(a ? &a->header : nullptr);
}

// Lists every entry of the children list, including objects added to a proxy whose parent is
// another object. The result is a snapshot: later changes to the tree do not alter it.
static void object_native_children()
{
    object_header *self = object_pop();
    if (!self) {
        vm_push_object(nullptr);
        return;
    }
    std::vector<object_header *> kids;
    for (list_node *n = self->children ? self->children->first : nullptr; n; n = n->next)
        kids.push_back(object_item(n));
    object_push_array(object_new_object_array(kids));
}

static void object_native_children_count()
{
    // Counts the same list that children copies, so the two agree, proxy entries included.
    object_header *self = object_pop();
    vm_push_int32(self ? list_count(self->children) : 0);
}

// The variant under the name key of the array, made or overwritten; false
// when memory for the key ran out.
static bool object_put_named_variant(array_object *a, int32_t name, int32_t type, uint64_t value)
{
    // A slot holding 0 is a new key and gets a new variant. Otherwise the variant already there
    // takes the new type and value, so a name written twice keeps one entry with the last value.
    uint64_t *slot = array_at_key(a->table, atom_text(name));
    if (!slot) return false;
    if (auto *v = reinterpret_cast<variant_record *>(uintptr_t(*slot)))
        variant_set_value(v, type, value);
    else
        *slot = object_address(variant_from_value(type, value));
    return true;
}

static void object_native_constants()
{
    object_header *self = object_pop();
    if (!self) {
        vm_push_object(nullptr);
        return;
    }
    // The class's own constants go in first and its ancestors' after them. If a class has a
    // constant K of 1 and its parent a K of 2, the array ends with a single K of 2.
    array_object *a = array_new(TYPE_VARIANT, 1);
    // Walking upwards, an ancestor's constant overwrites a same-named one.
    for (class_record *c = a ? self->cls : nullptr; c; c = c->parent)
        for (class_constant *k = c->constants; k; k = k->next)
            if (a && !object_put_named_variant(a, k->name, k->value_type, k->value)) {
                array_destroy(a); // memory ran out: no result
                // With the array null, the rest of the walk only steps through the lists without
                // storing anything, and null is pushed at the end.
                a = nullptr;
            }
    object_push_array(a);
}

static void object_native_descendants()
{
    object_header *self = object_pop();
    object_push_array(self ? object_new_object_array(object_collect_descendants(self)) : nullptr);
}

static void object_native_descendants_count()
{
    object_header *self = object_pop();
    // The whole descendant list is built just to be counted, so the cost grows with the size of
    // the tree below the object.
    vm_push_int32(self ? int32_t(object_collect_descendants(self).size()) : 0);
}

static void object_native_destroy()
{
    object_destroy(object_pop());
}

static void object_native_destroy_from()
{
    object_destroy_children(object_pop());
}

// References are 8 bytes while the result is 4: the object is replaced by
// 0 or 1 so that the caller pops exactly what it expects.
// Non-zero for a live object or a receiver that is no object at all (a
// string); zero for null and for an object released already.
static void object_native_is_undef()
{
    // Popped directly because object_pop would turn a string into null, as a string is not a live
    // object. The tests then tell the cases apart: a string lies outside object memory and gives
    // 1, a released object lies inside it but is not live and gives 0.
    object_header *self = vm_pop_object();
    bool value = self && (object_is_live(self) || !object_in_object_memory(self));
    vm_push_uint32(value ? 1u : 0u);
}

static void object_native_methods()
{
    object_pop();
    vm_push_string(wstring_new());
}

static void object_native_nameof()
{
    // No object gives the empty text here, where object_name_string itself would answer "(null)".
    object_header *self = object_pop();
    vm_push_string(object_shared_result(&object_nameof_text, self ? object_name_string(self) : u""));
}

static void object_native_properties()
{
    object_header *self = object_pop();
    if (!self) {
        vm_push_object(nullptr);
        return;
    }
    if (!object_properties_array) {
        object_properties_array = array_new(TYPE_VARIANT, 1);
        if (!object_properties_array) {
            vm_push_object(nullptr); // memory ran out
            return;
        }
        object_keep(&object_properties_array->header); // the module's own: never released
    } else {
        // Without this, names found only in the class of the previous object would stay in the
        // answer.
        array_clear_contents(object_properties_array);
    }
    // The walk goes from the object's class up through its ancestors, so where two levels have a
    // property of the same name the ancestor's type and value are the ones left.
    for (class_record *c = self->cls; c; c = c->parent)
        for (property_descriptor *p = c->properties; p; p = p->next) {
            // Array properties and fields that cannot be read are still listed, under their
            // declared type with the value 0, so the script sees every property name.
            bool readable = !object_property_is_array(p) && object_field_readable(self, p);
            if (!object_put_named_variant(object_properties_array, p->name, p->value_type,
                                          readable ? object_read_field(self, p) : 0)) {
                // The shared array stays partly filled, which does no harm to the next call, since
                // that clears it before filling.
                vm_push_object(nullptr); // memory ran out
                return;
            }
        }
    object_push_array(object_properties_array);
}

static void object_native_sizeof()
{
    object_header *self = object_pop();
    // The size of the instance block alone; strings, lists and other memory its fields point to
    // are not counted.
    vm_push_uint32(self && self->cls ? uint32_t(self->cls->instance_size) : 0u);
}

static void object_native_typeof()
{
    object_header *self = object_pop();
    vm_push_string(object_shared_result(&object_typeof_text, self ? type_name_string(self) : u""));
}

static void object_native_add()
{
    // Popped in a statement of its own: C++ does not fix the order in which two arguments of one
    // call are evaluated, and two pops in the same call could swap parent and child.
    object_header *child = object_pop();
    object_add_child(object_pop(), child);
}

static void object_native_set_parent()
{
    // A new parent that is released already arrives as null, which object_set_parent takes as no
    // parent, so the object is then left without one.
    object_header *new_parent = object_pop();
    object_set_parent(object_pop(), new_parent);
}

static void object_native_remove()
{
    object_header *child = object_pop();
    object_remove_child(object_pop(), child);
}

static void object_native_remove_all()
{
    object_header *self = object_pop();
    if (!self) return;
    // Parents are cleared before the list, because clearing it drops the nodes this loop walks. An
    // entry whose parent is another object only leaves this list and keeps its parent. The
    // children themselves are not destroyed.
    for (list_node *n = self->children ? self->children->first : nullptr; n; n = n->next)
        if (object_header *c = object_item(n); c && c->parent == self) c->parent = nullptr;
    list_clear(&self->children);
}

static void object_native_clone()
{
    vm_push_object(object_clone_tree(object_pop(), false));
}

static void object_native_clone_from()
{
    vm_push_object(object_clone_tree(object_pop(), true));
}

static void object_native_render_from()
{
    // A released receiver arrives as null and so has the same effect as passing no object.
    object_set_render_root(object_pop());
}

static void object_native_print_from()
{
    vm_pop_real32();
    vm_pop_real32();
    object_pop();
}

// save_from and package_from: the object and a file name for the writer.
static void object_write_to_file(void (*write)(object_header *, const wstring *))
{
    vm_string_arg file = vm_pop_string();
    object_header *self = object_pop();
    // Both values are off the stack by now, so doing nothing for a released object or a missing
    // writer leaves the stack as the caller expects.
    if (self && write) write(self, file);
}

static void object_native_save_from()
{
    object_write_to_file(object_writer.save);
}
static void object_native_package_from()
{
    object_write_to_file(object_writer.package);
}

static void object_native_save_as_string_from()
{
    object_header *self = object_pop();
    // A released receiver, a missing writer and a writer that answers null all lead to a new
    // string being pushed in place of null.
    wstring *text = self && object_writer.save_as_string ? object_writer.save_as_string(self) : nullptr;
    vm_push_string(text ? text : wstring_new());
}

// The top-level variable LOAD_TO of the object's type, holding the object.
static symbol_record *object_load_target(object_header *self)
{
    int32_t name = atom_intern_name("LOAD_TO");
    symbol_record *s = find_variable(name);
    // A variable from an earlier load is used again. One found under the same name outside static
    // area 1 does not count, since the address below is worked out within that area.
    if (!s || s->base != SYMBOL_BASE_STATIC_1) {
        // A load may be called while the symbol state describes some other body. The state is put
        // aside so that the variable is declared at top level, and put back afterwards so that
        // whatever was using it goes on unchanged.
        symbol_parse_state saved = symbol_state;
        symbol_state = symbol_parse_state{}; // top level: no enclosing body
        s = declare_variable(name, self->type_id);
        symbol_state = saved;
    }
    // The 8 bytes of the reference must fit in the area: an offset of VM_STATIC_AREA_SIZE - 8 is
    // the last one accepted, and one byte more is refused.
    if (!s || s->offset < 0 || s->offset + 8 > VM_STATIC_AREA_SIZE) return nullptr;
    // Set on each load, because a variable used again still carries the type of the object loaded
    // before.
    s->type = self->type_id;
    uint64_t address = vm_static_area(1) + uint64_t(s->offset);
    object_header *value = self;
    // Copied as bytes, so the offset need not be aligned for a pointer.
    memcpy(reinterpret_cast<void *>(uintptr_t(address)), &value, sizeof value);
    return s;
}

static void object_load(bool is_text)
{
    vm_string_arg source = vm_pop_string();
    object_header *self = object_pop();
    if (self) {
        symbol_record *target = object_load_target(self);
        // The variable is set before the loader runs, as the loaded source refers to the object
        // through it. The loader's answer is dropped, since the load methods give the script no
        // result.
        if (target && object_loader) object_loader(self, source, is_text, target);
    }
}

static void object_native_load_to()
{
    object_load(false);
}
static void object_native_load_as_string_to()
{
    object_load(true);
}

static void object_native_rename()
{
    vm_string_arg text = vm_pop_string();
    object_header *self = object_pop();
    // The name is stored without looking at the siblings, so two of them may end up with the same
    // one; unique_name is the method that looks.
    if (self) self->name = atom_intern(text);
}

// The object being named is in its parent's list too, so its own present name counts as taken.
static bool object_sibling_named(const object_header *parent, int32_t name)
{
    for (list_node *n = parent && parent->children ? parent->children->first : nullptr; n; n = n->next)
        if (object_item(n)->name == name) return true;
    return false;
}

static void object_unique_name(object_header *object)
{
    if (!object) return;
    // Copied into a string of its own, because the text type_name answers is valid only until its
    // next call.
    std::string base = wstring_to_utf8(type_name(object->type_id));
    // A parent with n children holds at most n different names, so one of the n + 1 suffixes must
    // be free. With three children, two of them named by the type with 1 and 2 and the third
    // unnamed, the limit is 4 and the third gets suffix 3. Without a parent the first suffix is
    // taken at once.
    int32_t limit = list_count(object->parent ? object->parent->children : nullptr) + 1;
    for (int32_t suffix = 1; suffix <= limit; suffix++) {
        int32_t name = atom_intern_name((base + std::to_string(suffix)).c_str());
        if (!object->parent || !object_sibling_named(object->parent, name) || suffix == limit) {
            object->name = name;
            return;
        }
    }
}

static void object_native_unique_name()
{
    object_unique_name(object_pop());
}

static void object_native_self()
{
    // The object the caller pushed stays on the stack as the result.
}

static void object_native_grab_focus()
{
    object_header *self = object_pop();
    // A released receiver leaves the focus where it is instead of clearing it.
    if (self) object_set_focus(self);
}

static int32_t object_atom_of(const char *name, int32_t *cache)
{
    // The callers' statics start at -1 for not looked up yet, so each name is interned on first
    // use only. 0 would not do as the mark, being the atom of unnamed objects.
    if (*cache < 0) *cache = atom_intern_name(name);
    return *cache;
}

static void object_native_play()
{
    static int32_t rewind = -1, play = -1;
    object_header *self = object_pop();
    // The whole tree is rewound before any object in it starts to play. The walk skips native
    // methods whose self type is `object`, so it does not call this native again for each
    // descendant.
    object_invoke_recursive(self, object_atom_of("rewind", &rewind));
    object_invoke_recursive(self, object_atom_of("play", &play));
}

static void object_native_stop()
{
    static int32_t stop = -1;
    object_invoke_recursive(object_pop(), object_atom_of("stop", &stop));
}

bool object_method_runs_script_methods(const method_descriptor *method)
{
    // Recognised by the native's address rather than by name, so a method of another class that is
    // also called play or stop does not match.
    return method && (method->native == object_native_play || method->native == object_native_stop);
}

static void object_native_child_first()
{
    vm_push_object(object_first_child(object_pop()));
}

// Searches the parent's list from its start, so each step to a sibling costs time in proportion to
// the object's position; visiting long lists is cheaper through children. For an object also added
// to a proxy, the list searched is that of its real parent.
static const list_node *object_node_in_parent(const object_header *o)
{
    if (!o || !o->parent || !o->parent->children) return nullptr;
    for (const list_node *n = o->parent->children->first; n; n = n->next)
        if (n->item == o) return n;
    return nullptr;
}

static void object_native_sibling_first()
{
    object_header *self = object_pop();
    // The object counts among its siblings, so a first child gets itself. An object without a
    // parent gets null.
    vm_push_object(self && self->parent ? object_first_child(self->parent) : nullptr);
}

static void object_native_sibling_last()
{
    object_header *self = object_pop();
    // As with sibling_first, the object itself is the answer when it is the last child.
    pooled_list siblings = self && self->parent ? self->parent->children : nullptr;
    vm_push_object(siblings ? object_item(siblings->last) : nullptr);
}

static void object_native_sibling_next()
{
    const list_node *n = object_node_in_parent(object_pop());
    vm_push_object(n ? object_item(n->next) : nullptr);
}

static void object_native_sibling_previous()
{
    const list_node *n = object_node_in_parent(object_pop());
    vm_push_object(n ? object_item(n->prev) : nullptr);
}

static void object_native_focus()
{
    // Takes nothing off the stack, matching its registration with no arguments.
    vm_push_object(object_focus());
}

void register_object_classes()
{
    register_class(TYPE_OBJECT, int32_t(sizeof(object_header)), atom_intern_name("object"), nullptr);
    // The property points straight at the header's parent field, so reading it gives the object's
    // present place in the tree.
    register_transient_property("parent", TYPE_OBJECT, int32_t(offsetof(object_header, parent)), TYPE_OBJECT,
                                nullptr, nullptr);
    object_parent_atom();

    const int32_t O = TYPE_OBJECT;
    const int32_t objects = type_make_array(TYPE_OBJECT, 1);
    const int32_t variants = type_make_array(TYPE_VARIANT, 1);
    // After the native come the number of results, the result's type only if there is one, the
    // number of arguments with the receiver counted first, and their types. So 0, 2, O,
    // TYPE_STRING for save_from means no result, the object and a file name. Changing what a
    // native pops or pushes means changing these numbers with it, or the stack no longer matches
    // what the caller expects.
    register_method("children", object_native_children, 1, objects, 1, O);
    register_method("children_count", object_native_children_count, 1, TYPE_INT32, 1, O);
    register_method("constants", object_native_constants, 1, variants, 1, O);
    register_method("descendants", object_native_descendants, 1, objects, 1, O);
    register_method("descendants_count", object_native_descendants_count, 1, TYPE_INT32, 1, O);
    register_method("destroy", object_native_destroy, 0, 1, O);
    register_method("destroy_from", object_native_destroy_from, 0, 1, O);
    // A string is asked too: non-zero unless it is null.
    if (method_descriptor *m = register_method("is_undef", object_native_is_undef, 1, TYPE_UINT32, 1, O))
        m->takes_value = true;
    register_method("methods", object_native_methods, 1, TYPE_STRING, 1, O);
    register_method("nameof", object_native_nameof, 1, TYPE_STRING, 1, O);
    register_method("properties", object_native_properties, 1, variants, 1, O);
    register_method("sizeof", object_native_sizeof, 1, TYPE_UINT32, 1, O);
    register_method("typeof", object_native_typeof, 1, TYPE_STRING, 1, O);
    register_method("add", object_native_add, 0, 2, O, O);
    register_method("set_parent", object_native_set_parent, 0, 2, O, O);
    register_method("remove", object_native_remove, 0, 2, O, O);
    register_method("remove_all", object_native_remove_all, 0, 1, O);
    register_method("clone", object_native_clone, 1, O, 1, O);
    register_method("clone_from", object_native_clone_from, 1, O, 1, O);
    // No object makes the system object the root again.
    if (method_descriptor *m = register_method("render_from", object_native_render_from, 0, 1, O))
        m->takes_null = true;
    register_method("print_from", object_native_print_from, 0, 3, O, TYPE_REAL32, TYPE_REAL32);
    register_method("save_from", object_native_save_from, 0, 2, O, TYPE_STRING);
    register_method("save_as_string_from", object_native_save_as_string_from, 1, TYPE_STRING, 1, O);
    register_method("package_from", object_native_package_from, 0, 2, O, TYPE_STRING);
    register_method("load_to", object_native_load_to, 0, 2, O, TYPE_STRING);
    register_method("load_as_string_to", object_native_load_as_string_to, 0, 2, O, TYPE_STRING);
    register_method("rename", object_native_rename, 0, 2, O, TYPE_STRING);
    register_method("unique_name", object_native_unique_name, 0, 1, O);
    // One argument and one result of the same type: this is what lets the native leave the stack
    // untouched.
    register_method("self", object_native_self, 1, O, 1, O);
    register_method("grab_focus", object_native_grab_focus, 0, 1, O);
    register_method("play", object_native_play, 0, 1, O);
    register_method("stop", object_native_stop, 0, 1, O);
    register_method("child_first", object_native_child_first, 1, O, 1, O);
    register_method("sibling_first", object_native_sibling_first, 1, O, 1, O);
    register_method("sibling_last", object_native_sibling_last, 1, O, 1, O);
    register_method("sibling_next", object_native_sibling_next, 1, O, 1, O);
    register_method("sibling_previous", object_native_sibling_previous, 1, O, 1, O);
    register_method("focus", object_native_focus, 1, O, 0);
}
