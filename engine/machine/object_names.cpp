// Names and class flags of objects, their type tests, and methods run
// over a tree of objects (natives and script handlers alike): what other
// modules ask of an object beyond its memory and its tree.
#include "engine/machine/object.h"
#include "engine/machine/object_shared.h"

#include "engine/compiler/syntax.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/vm.h"

#include <vector>

// --- Names and class flags ---

static const char16_t object_null_text[] = u"(null)";

const char16_t *object_name_string(const object_header *object)
{
    if (!object) return object_null_text;
    if (object->name <= 0) return u"";
    return wstring_chars(atom_text(object->name));
}

const char16_t *type_name_string(const object_header *object)
{
    if (!object) return object_null_text;
    return wstring_chars(type_name(object->type_id));
}

static bool object_has_flag(const object_header *o, uint32_t flag)
{
    return o && o->cls && (o->cls->flags & flag);
}

bool object_is_visobj(const object_header *object)
{
    return object_has_flag(object, CLASS_VISOBJ);
}
bool object_is_visobj_2d(const object_header *object)
{
    return object_has_flag(object, CLASS_VISOBJ_2D);
}
bool object_is_visobj_3d(const object_header *object)
{
    return object_has_flag(object, CLASS_VISOBJ_3D);
}
bool object_is_camera(const object_header *object)
{
    return object_has_flag(object, CLASS_VISOBJ_CAMERA);
}
bool object_is_camera_and_3d(const object_header *object)
{
    return object_has_flag(object, CLASS_VISOBJ_CAMERA_AND_3D);
}

int32_t object_base_type(const object_header *object)
{
    return object && object->cls ? object->cls->base_type : TYPE_NONE;
}

bool object_is_a(const object_header *object, int32_t type_id)
{
    if (type_id & ~int32_t(TYPE_ELEMENT_MASK)) return false;
    for (const class_record *c = object ? object->cls : nullptr; c; c = c->parent)
        if ((c->type_id & TYPE_ELEMENT_MASK) == type_id) return true;
    return false;
}

// --- Methods run over a tree ---

static int32_t object_element_count(const syntax_node *list)
{
    if (!list) return 0;
    return list->kind == NODE_LIST ? list->count : 1;
}

// A handler that takes the object (its one parameter, self) and returns nothing.
static bool object_handler_takes_object(const syntax_node *handler)
{
    if (!handler || handler->kind != NODE_METHOD) return false;
    if (object_element_count(node_left(handler)) != 0) return false;
    const syntax_node *params = node_third(handler);
    if (object_element_count(params) != 1) return false;
    const syntax_node *p = params->kind == NODE_LIST ? params->children[0] : params;
    while (p && p->kind == NODE_OPERATOR && p->op == OPER_TYPE_SUFFIX) p = node_left(p);
    return p && type_kind(p->type) == KIND_OBJECT;
}

static method_descriptor *object_native_of(const object_header *o, int32_t name)
{
    for (class_record *c = o->cls; c; c = c->parent)
        for (method_descriptor *m = c->methods; m; m = m->next)
            if (m->name == name && m->native && m->param_count == 0 && m->result_count == 0 &&
                m->self_type != TYPE_OBJECT && type_is_object_kind(m->self_type))
                return m;
    return nullptr;
}

static void object_invoke_one(object_header *o, int32_t name)
{
    if (method_descriptor *m = object_native_of(o, name)) {
        vm_push_object(o);
        m->native();
    }
    if (!o->cls) return;
    bool ours = object_is_live(o);
    for (script_handler_binding *b = o->cls->handler_bindings; b && (!ours || object_is_live(o)); b = b->next)
        if (b->name == name && object_handler_takes_object(b->handler)) vm_run_handler(b->handler, o);
}

void object_invoke_recursive(object_header *object, int32_t method_name)
{
    if (!object) return;
    // The tree as it was when the walk began; what the methods destroy on
    // the way is skipped (objects made elsewhere are never released here).
    std::vector<object_header *> order = object_collect_descendants(object);
    order.insert(order.begin(), object);
    std::vector<bool> ours(order.size());
    for (size_t i = 0; i < order.size(); i++) ours[i] = object_is_live(order[i]);
    object_hold_releases();
    for (size_t i = 0; i < order.size(); i++)
        if (!ours[i] || object_is_live(order[i])) object_invoke_one(order[i], method_name);
    object_release_held();
}
