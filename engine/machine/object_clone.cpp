// Copying objects: object_clone_tree makes a copy of an object (and with
// deep, of the tree below it) through object_create, then carries the
// source's name and property values over; the clone hooks of class levels
// copy state that lives outside the properties. Kept apart from the rest of
// the object module, whose memory and tree it only uses.
#include "engine/machine/object.h"
#include "engine/machine/object_shared.h"

#include "engine/log.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <vector>

// --- Copying ---

struct object_clone_hook_entry {
    int32_t type_id;
    object_clone_hook hook;
};
static std::vector<object_clone_hook_entry> object_clone_hooks;

void object_add_clone_hook(int32_t type_id, object_clone_hook hook)
{
    for (const object_clone_hook_entry &e : object_clone_hooks)
        if (e.type_id == type_id && e.hook == hook) return;
    object_clone_hooks.push_back({type_id, hook});
}

static object_header *object_clone_one(object_header *source)
{
    object_header *copy = object_create(source->type_id);
    if (!copy) return nullptr;
    copy->name = source->name;
    int32_t parent_atom = object_parent_atom();
    for (class_record *c = source->cls; c; c = c->parent) {
        for (property_descriptor *p = c->properties; p; p = p->next) {
            if (p->name == parent_atom || object_property_is_array(p) || !object_field_fits(source, p) ||
                !object_field_fits(copy, p))
                continue;
            uint64_t value = object_read_field(source, p);
            if (type_kind(p->value_type) == KIND_STRING) {
                // The field owns one reference on its own copy of the text.
                vm_string_unref(reinterpret_cast<wstring *>(uintptr_t(object_read_field(copy, p))));
                wstring *text = reinterpret_cast<wstring *>(uintptr_t(value));
                wstring *own = text ? wstring_copy(text) : nullptr;
                if (own) own->refcount = 1;
                value = object_address(own);
            }
            object_write_field(copy, p, value);
        }
        for (const object_clone_hook_entry &e : object_clone_hooks)
            if ((e.type_id & TYPE_ELEMENT_MASK) == (c->type_id & TYPE_ELEMENT_MASK)) e.hook(source, copy);
    }
    return copy;
}

object_header *object_clone_tree(object_header *object, bool deep)
{
    if (!object) return nullptr;
    // Initializers run while copying: keep what they destroy readable.
    object_hold_releases();
    object_header *root = object_clone_one(object);
    if (root && deep) {
        // Each level's children are taken as they were when the level began,
        // so initializers that change the source cannot make the walk run away.
        struct level {
            std::vector<object_header *> children;
            std::vector<bool> ours; // made by object_create, so releasable
            size_t next;
            object_header *source;
            object_header *copy;
        };
        auto level_of = [](object_header *source, object_header *copy) {
            level l{{}, {}, 0, source, copy};
            for (list_node *n = source->children ? source->children->first : nullptr; n; n = n->next) {
                if (!object_tree_child(source, object_item(n)) && object_item(n) != source) continue;
                l.children.push_back(object_item(n));
                l.ours.push_back(object_is_live(object_item(n)));
            }
            return l;
        };
        std::vector<level> stack;
        stack.push_back(level_of(object, root));
        while (!stack.empty()) {
            level &top = stack.back();
            if (top.next >= top.children.size()) {
                stack.pop_back();
                continue;
            }
            object_header *child = top.children[top.next++];
            object_header *copy_parent = top.copy;
            if (child == top.source) {
                error_message("Recursive cloning not permitted.");
                continue;
            }
            if (!object_is_live(copy_parent) || (top.ours[top.next - 1] && !object_is_live(child)))
                continue; // destroyed by an initializer meanwhile
            object_header *copy = object_clone_one(child);
            if (!copy) continue;
            object_add_child(copy_parent, copy);
            stack.push_back(level_of(child, copy));
        }
    }
    object_release_held();
    return object_is_live(root) ? root : nullptr;
}
