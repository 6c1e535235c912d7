// The program object and the proxy class with the global list of acting
// proxies. Changes to the proxy lists are made under the event queue lock,
// since posters on other threads walk them to find handlers.
#include "engine/machine/program.h"

#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <cstddef>

namespace
{

program_object *program_singleton;
pooled_list proxy_acting; // proxies that currently act, in joining order
pooled_list proxy_every;  // every live proxy

// --- Program ---

void program_replace_text(wstring **field, const char16_t *text)
{
    wstring *old = *field;
    *field = wstring_from_wide(text ? text : u"");
    vm_string_ref(*field); // the field's reference
    vm_string_unref(old);
}

// Appends a string element under the next integer key; the table owns it.
void program_append_element(array_object *array, const char16_t *text)
{
    if (!array || !array->table) return;
    uint64_t *slot = array_at_index(array->table, array_count(array->table));
    if (!slot) return;
    wstring *s = wstring_from_wide(text ? text : u"");
    vm_string_ref(s); // the element's reference
    *slot = uint64_t(reinterpret_cast<uintptr_t>(s));
}

// --- Proxies ---

bool proxy_is_proxy(const object_header *object)
{
    return object && list_contains(proxy_every, const_cast<object_header *>(object));
}

void proxy_join(proxy_object *proxy)
{
    lock_guard guard(event_queue_lock());
    if (!list_contains(proxy_acting, proxy)) list_append(&proxy_acting, proxy);
}

void proxy_leave(proxy_object *proxy)
{
    lock_guard guard(event_queue_lock());
    list_remove(&proxy_acting, proxy);
}

// A proxy acts while it has a root of its own or children.
void proxy_update_membership(proxy_object *proxy)
{
    if (proxy->from)
        proxy_join(proxy);
    else if (list_count(proxy->header.children) == 0)
        proxy_leave(proxy);
}

void proxy_from_setter(object_header *object)
{
    proxy_update_membership(reinterpret_cast<proxy_object *>(object));
}

void proxy_init(object_header *object)
{
    lock_guard guard(event_queue_lock());
    list_append(&proxy_every, object);
}

// No proxy may keep an object that is gone: a destroyed proxy stops acting,
// and a destroyed root or added object is dropped from every proxy.
void proxy_forget_object(object_header *object)
{
    // Only this thread changes the list of proxies: with none alive there is
    // nothing to drop, and the lock is not taken.
    if (!proxy_every || proxy_every->count == 0) return;
    lock_guard guard(event_queue_lock());
    if (proxy_is_proxy(object)) {
        auto *proxy = reinterpret_cast<proxy_object *>(object);
        list_remove(&proxy_every, object);
        proxy_leave(proxy);
        proxy->from = nullptr;
    }
    for (list_node *n = proxy_every ? proxy_every->first : nullptr; n; n = n->next) {
        auto *proxy = static_cast<proxy_object *>(n->item);
        bool changed = false;
        if (proxy->from == object) {
            proxy->from = nullptr;
            changed = true;
        }
        changed = list_remove(&proxy->header.children, object) || changed;
        if (changed) proxy_update_membership(proxy);
    }
}

void proxy_add_native()
{
    object_header *object = vm_pop_object();
    auto *proxy = object_as<proxy_object>(vm_pop_object(), TYPE_PROXY);
    proxy_add(proxy, object);
}

void proxy_remove_native()
{
    object_header *object = vm_pop_object();
    auto *proxy = object_as<proxy_object>(vm_pop_object(), TYPE_PROXY);
    proxy_remove(proxy, object);
}

} // namespace

// --- Program ---

program_object *program_instance()
{
    return program_singleton;
}

byte_buffer *program_code()
{
    return program_singleton ? program_singleton->code : nullptr;
}

void program_set_code(byte_buffer *code)
{
    if (program_singleton) program_singleton->code = code;
    vm_set_program_code(code);
}

syntax_node *program_tree()
{
    return program_singleton ? program_singleton->tree : nullptr;
}

void program_set_tree(syntax_node *tree)
{
    if (program_singleton) program_singleton->tree = tree;
}

void program_set_name(const char16_t *text)
{
    if (program_singleton) program_replace_text(&program_singleton->name, text);
}

void program_set_path(const char16_t *text)
{
    if (program_singleton) program_replace_text(&program_singleton->path, text);
}

void program_add_argument(const char16_t *text)
{
    if (program_singleton) program_append_element(program_singleton->args, text);
}

void program_add_manifest_entry(const char16_t *text)
{
    if (program_singleton) program_append_element(program_singleton->manifest, text);
}

void register_program_class()
{
    register_class_hidden(TYPE_PROGRAM, int32_t(sizeof(program_object)), atom_intern_name("program"),
                          nullptr);
    set_parent_class(TYPE_PROGRAM, TYPE_OBJECT);
    register_transient_property("name", TYPE_PROGRAM, offsetof(program_object, name), TYPE_STRING, nullptr,
                                0);
    register_transient_property("path", TYPE_PROGRAM, offsetof(program_object, path), TYPE_STRING, nullptr,
                                0);
    const char *arrays[] = {"args", "manifest"};
    const int32_t offsets[] = {offsetof(program_object, args), offsetof(program_object, manifest)};
    for (int32_t i = 0; i < 2; i++) {
        property_descriptor *p =
            register_array_property(arrays[i], TYPE_PROGRAM, offsets[i], TYPE_STRING, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
        if (p) p->flags |= PROPERTY_TRANSIENT;
    }
    if (!program_singleton) {
        program_singleton = reinterpret_cast<program_object *>(object_create(TYPE_PROGRAM));
        if (program_singleton) program_singleton->header.name = atom_intern_name("program");
    }
}

// --- Proxies ---

pooled_list proxy_list()
{
    return proxy_acting;
}

bool proxy_covers(const proxy_object *proxy, const object_header *object)
{
    if (!proxy || !object) return false;
    const object_header *root = proxy->from ? proxy->from : &proxy->header;
    // The objects added to a proxy (listed as its children, with parents of
    // their own) hang below it, one level down.
    pooled_list added = proxy_is_proxy(root) ? root->children : nullptr;
    auto in_range = [proxy](uint64_t depth) {
        return depth >= proxy->level_start && depth <= proxy->level_end;
    };
    uint64_t depth = 0;
    for (const object_header *o = object; o; o = o->parent, depth++) {
        if (o == root && in_range(depth)) return true;
        if (added && o->parent != root && list_contains(added, const_cast<object_header *>(o)) &&
            in_range(depth + 1))
            return true;
    }
    return false;
}

void proxy_add(proxy_object *proxy, object_header *object)
{
    if (!proxy || !object) return;
    {
        lock_guard guard(event_queue_lock());
        if (!list_contains(proxy->header.children, object)) list_append(&proxy->header.children, object);
    }
    proxy_join(proxy);
}

// The proxy stops acting when its last child goes and it has no root:
// with a root it still covers that root's subtree. A child of its own (made
// one through the tree) loses its parent as with the object's `remove`.
void proxy_remove(proxy_object *proxy, object_header *object)
{
    if (!proxy) return;
    {
        lock_guard guard(event_queue_lock());
        object_remove_child(&proxy->header, object);
    }
    proxy_update_membership(proxy);
}

void proxy_set_from(proxy_object *proxy, object_header *from)
{
    if (!proxy) return;
    proxy->from = from;
    proxy_from_setter(&proxy->header);
}

void register_proxy_class()
{
    register_class(TYPE_PROXY, int32_t(sizeof(proxy_object)), atom_intern_name("proxy"), proxy_init);
    set_parent_class(TYPE_PROXY, TYPE_OBJECT);
    register_property("from", TYPE_PROXY, offsetof(proxy_object, from), TYPE_OBJECT, proxy_from_setter,
                      nullptr);
    register_property("level_start", TYPE_PROXY, offsetof(proxy_object, level_start), TYPE_UINT32, nullptr,
                      0u);
    register_property("level_end", TYPE_PROXY, offsetof(proxy_object, level_end), TYPE_UINT32, nullptr,
                      4294967295u);
    register_method("add", proxy_add_native, 0, 2, TYPE_PROXY, TYPE_OBJECT);
    register_method("remove", proxy_remove_native, 0, 2, TYPE_PROXY, TYPE_OBJECT);
    object_add_destroy_hook(proxy_forget_object);
}
