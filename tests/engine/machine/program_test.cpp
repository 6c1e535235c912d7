// The program object (class, name, properties and the code buffer) and
// proxies: the add/remove and `from` rules of the global list, coverage by
// depth, redirected event delivery, and destruction of proxies, roots and
// targets without anything walked or freed twice.
#include "engine/machine/program.h"

#include "app/classes.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/machine/events.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/vm_asm.h"

namespace
{

std::vector<object_header *> delivered; // targets the proxy class's handler ran for

// Runs as native code called from the test's handler, so it takes no parameters and fetches the
// target from the VM stack itself. The offsets from the stack pointer depend on what lies on the
// stack when the handler is called; if that layout changes, they must change too. memcpy reads the
// pointer without needing the slot to be aligned.
void record_target()
{
    object_header *o;
    memcpy(&o, reinterpret_cast<void *>(uintptr_t(vm_state.registers[VM_R_SP] + 4 + 12)), sizeof o);
    delivered.push_back(o);
}

std::string text_of(const wstring *s)
{
    return wstring_to_utf8(s);
}

// The code, the handler and the script class are built once and shared, while objects belong to a
// single test through made. A delivered event goes from the handler bound to script_proxy to its
// symbol's code offset, from there to the CALL_NATIVE, and ends in record_target.
class Program : public testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Events and built-in classes have to be set up first: the steps below derive a class from
        // TYPE_PROXY and add a handler to an event's row.
        events_init();
        register_all_classes();
        code = buffer_new();
        std::vector<uint8_t> bytes;
        char line[96];
        // The address of record_target is known only at run time, so it is printed into the
        // listing and assembled from there.
        snprintf(line, sizeof line, "NOP\nCALL_NATIVE none r0, r0, 0x%llx\nRET",
                 static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record_target)));
        ASSERT_TRUE(vm_asm(line, &bytes, nullptr));
        buffer_set_bytes(code, bytes.data(), int32_t(bytes.size()));
        on_mouse_down = syntax_node_new(NODE_METHOD, 4);
        on_mouse_down->symbol = symbol_alloc();
        on_mouse_down->symbol->kind = SYMBOL_METHOD;
        // The NOP takes position 0, so the handler's entry at offset 1 is the CALL_NATIVE.
        on_mouse_down->symbol->code_offset = 1;
        script_proxy = class_new_dynamic(atom_intern_name("pr_proxy"));
        set_parent_class(script_proxy->type_id, TYPE_PROXY);
        // The handler belongs to the derived class only, so a proxy made with plain TYPE_PROXY has
        // no handler from this fixture.
        event_handler_list_add(event_row_of(EVENT_ON_MOUSE_DOWN), on_mouse_down, script_proxy->type_id);
    }
    void SetUp() override
    {
        // The reset comes first, so the code and the started flag set after it hold whatever the
        // reset clears.
        vm_reset();
        program_set_code(code);
        vm_state.program_started = true;
        delivered.clear();
    }
    void TearDown() override
    {
        // Frees what the test still owns, then dispatches so that no event stays queued for the
        // next test. The global list must be empty by then.
        for (object_header *o : made) object_free(o);
        made.clear();
        events_dispatch();
        EXPECT_EQ(proxy_list(), nullptr);
    }
    // Records each object in made so that TearDown frees it. A test that ends an object early has
    // to use destroy, which takes it off that list.
    object_header *make(int32_t type, object_header *parent = nullptr)
    {
        object_header *o = object_create(type);
        if (parent) object_add_child(parent, o);
        made.push_back(o);
        return o;
    }
    // Type 0 stands for the script class with the handler. The cast relies on the header being the
    // first member of proxy_object.
    proxy_object *proxy(int32_t type = 0)
    {
        return reinterpret_cast<proxy_object *>(make(type ? type : script_proxy->type_id));
    }
    void destroy(object_header *o)
    {
        // Taken out of made first, or TearDown would free the object a second time. The object
        // must be in made, because erasing the end iterator is undefined.
        made.erase(std::find(made.begin(), made.end(), o));
        object_destroy(o);
    }
    static bool acting(const proxy_object *p)
    {
        return list_contains(proxy_list(), const_cast<proxy_object *>(p));
    }
    // Calls a method the way compiled code does, with self pushed before the argument. Either may
    // be null, which the tests use. The assertion only leaves this helper, not the test that
    // called it.
    static void call(const char *method, object_header *self, object_header *argument)
    {
        method_descriptor *m = find_method(atom_intern_name(method), TYPE_PROXY);
        ASSERT_NE(m, nullptr);
        vm_push_object(self);
        vm_push_object(argument);
        m->native();
    }

    static byte_buffer *code;
    static syntax_node *on_mouse_down;
    static class_record *script_proxy;
    std::vector<object_header *> made;
};

byte_buffer *Program::code;
syntax_node *Program::on_mouse_down;
class_record *Program::script_proxy;

TEST_F(Program, TheProgramObjectCarriesNamePathArgumentsAndManifest)
{
    program_object *p = program_instance();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->header.type_id, TYPE_PROGRAM);
    EXPECT_EQ(p->header.name, atom_intern_name("program"));
    // The class is found only when the second argument is true; the plain lookup must act as if it
    // did not exist.
    EXPECT_EQ(find_class_by_name(atom_intern_name("program"), false), nullptr);
    ASSERT_NE(find_class_by_name(atom_intern_name("program"), true), nullptr);
    for (const char *name : {"name", "path", "args", "manifest"}) {
        property_descriptor *d = find_property(atom_intern_name(name), TYPE_PROGRAM);
        ASSERT_NE(d, nullptr) << name;
        EXPECT_TRUE(d->flags & PROPERTY_TRANSIENT) << name;
    }
    EXPECT_EQ(find_property(atom_intern_name("args"), TYPE_PROGRAM)->value_type,
              type_make_array(TYPE_STRING, 1));

    program_set_name(u"start.t");
    program_set_name(u"demo.t"); // the old text is released
    program_set_path(u"/home/user/apps");
    for (const char16_t *arg : {u"tesmor", u"--fullscreen", u"demo.t"}) program_add_argument(arg);
    program_add_manifest_entry(u"entry");
    EXPECT_EQ(text_of(p->name), "demo.t");
    EXPECT_EQ(text_of(p->path), "/home/user/apps");
    ASSERT_NE(p->args, nullptr);
    EXPECT_EQ(array_count(p->args->table), 3);
    // The array keeps its strings as integers holding their addresses, hence the casts back to a
    // pointer.
    EXPECT_EQ(text_of(reinterpret_cast<wstring *>(uintptr_t(*array_get_index(p->args->table, 0)))), "tesmor");
    EXPECT_EQ(text_of(reinterpret_cast<wstring *>(uintptr_t(*array_get_index(p->args->table, 2)))), "demo.t");
    EXPECT_EQ(array_count(p->manifest->table), 1);

    // The fields a script reads by name are these.
    auto *name_field = reinterpret_cast<wstring **>(
        reinterpret_cast<uint8_t *>(p) + find_property(atom_intern_name("name"), TYPE_PROGRAM)->offset);
    EXPECT_EQ(*name_field, p->name);

    EXPECT_EQ(program_code(), code);
    EXPECT_EQ(vm_state.program, code);
    syntax_node *tree = reinterpret_cast<syntax_node *>(&delivered); // any address: the tree is only kept
    program_set_tree(tree);
    EXPECT_EQ(program_tree(), tree);
    // Takes the made-up address out again, since the program object would otherwise keep a pointer
    // to something that is not a tree.
    program_set_tree(nullptr);
}

// A proxy is in the global list exactly while it has a target or a root. The steps below take away
// one, the other and both, in each order.
TEST_F(Program, AddRemoveAndFromKeepTheGlobalList)
{
    proxy_object *p = proxy(TYPE_PROXY);
    EXPECT_EQ(p->level_start, 0u);
    // The largest 32-bit value, so by default there is no limit on depth.
    EXPECT_EQ(p->level_end, 4294967295u);
    EXPECT_EQ(p->from, nullptr);
    EXPECT_FALSE(acting(p));
    object_header *owner = make(TYPE_OBJECT);
    object_header *a = make(TYPE_OBJECT, owner), *b = make(TYPE_OBJECT);

    call("add", &p->header, a);
    call("add", &p->header, a);
    EXPECT_EQ(list_count(p->header.children), 1); // listed as the proxy's child
    EXPECT_EQ(a->parent, owner);                  // and still in its own parent's tree
    EXPECT_EQ(list_count(owner->children), 1);
    EXPECT_EQ(list_count(proxy_list()), 1);
    // A null target or a null proxy is ignored, so the count stays at one.
    call("add", &p->header, nullptr);
    call("add", nullptr, b);
    EXPECT_EQ(list_count(p->header.children), 1);
    call("add", &p->header, b);
    call("remove", &p->header, a);
    EXPECT_TRUE(acting(p));
    call("remove", &p->header, b); // the last one, and no `from`
    EXPECT_FALSE(acting(p));
    EXPECT_EQ(list_count(p->header.children), 0);
    EXPECT_EQ(a->parent, owner);

    // `from` set joins; set back to null with targets left keeps the proxy.
    proxy_set_from(p, a);
    EXPECT_TRUE(acting(p));
    proxy_add(p, b);
    proxy_set_from(p, nullptr);
    EXPECT_TRUE(acting(p));
    proxy_remove(p, b);
    EXPECT_FALSE(acting(p));
    // A root keeps the proxy acting when its last target goes.
    proxy_set_from(p, a);
    proxy_add(p, b);
    proxy_remove(p, b);
    EXPECT_TRUE(acting(p));
    proxy_set_from(p, nullptr);
    EXPECT_FALSE(acting(p));

    // The property's setter follows the same rule after a by-name store.
    property_descriptor *from = find_property(atom_intern_name("from"), TYPE_PROXY);
    // Storing the field alone does not touch the global list; the setter that runs afterwards
    // reads the new value and joins or leaves.
    p->from = b;
    from->setter(&p->header);
    EXPECT_TRUE(acting(p));
    p->from = nullptr;
    from->setter(&p->header);
    EXPECT_FALSE(acting(p));
}

TEST_F(Program, AProxyCoversItsTargetsAndRootWithinItsLevels)
{
    proxy_object *p = proxy();
    object_header *root = make(TYPE_OBJECT);
    object_header *child = make(TYPE_OBJECT, root), *grandchild = make(TYPE_OBJECT, child);

    proxy_add(p, child);
    EXPECT_TRUE(proxy_covers(p, &p->header)); // depth 0: the proxy itself
    EXPECT_TRUE(proxy_covers(p, child));      // depth 1
    EXPECT_TRUE(proxy_covers(p, grandchild)); // depth 2, below a target
    EXPECT_FALSE(proxy_covers(p, root));
    // The levels are read at each query, so changing them takes effect without adding the target
    // again. The child at depth 1 now falls below the start, and the grandchild at depth 2 stays
    // covered.
    p->level_start = 2;
    EXPECT_FALSE(proxy_covers(p, child));
    EXPECT_TRUE(proxy_covers(p, grandchild));
    p->level_start = 0;
    proxy_remove(p, child);

    proxy_set_from(p, root);
    // With a root set, depth counts from the root at 0, so the range 1 to 1 leaves just the child:
    // the root is too shallow and the grandchild, at 2, too deep.
    p->level_start = 1;
    p->level_end = 1;
    EXPECT_FALSE(proxy_covers(p, root));
    EXPECT_TRUE(proxy_covers(p, child));
    EXPECT_FALSE(proxy_covers(p, grandchild));
    EXPECT_FALSE(proxy_covers(p, &p->header));
    EXPECT_FALSE(proxy_covers(nullptr, child));
    EXPECT_FALSE(proxy_covers(p, nullptr));
    proxy_set_from(p, nullptr);
}

TEST_F(Program, DeliveryIsRedirectedToTheTargets)
{
    proxy_object *p = proxy();
    object_header *root = make(TYPE_OBJECT);
    object_header *child = make(TYPE_OBJECT, root);
    object_header *loose = make(TYPE_OBJECT);
    // Plain objects have no handler of their own, so one found later must come from the proxy.
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, child), nullptr);

    proxy_add(p, loose);
    proxy_set_from(p, root);
    p->level_end = 0; // the root itself only
    event_binding *b = event_find_handler(EVENT_ON_MOUSE_DOWN, root);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->handler, on_mouse_down);
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, child), nullptr);
    EXPECT_EQ(event_find_handler(EVENT_ON_MOUSE_DOWN, loose),
              nullptr); // with a root, targets are not covered

    // Posting only queues the events; handlers run in events_dispatch. The child is at depth 1,
    // beyond level_end 0, so its event reaches nobody.
    post_on_mouse_down(root, 1, 2, 0);
    post_on_mouse_down(child, 1, 2, 0);
    events_dispatch();
    EXPECT_EQ(delivered, (std::vector<object_header *>{root})); // run for the target, not for the proxy

    proxy_set_from(p, nullptr);
    // Without a root the targets are at depth 1, so the limit of 0 used above would leave loose
    // uncovered.
    p->level_end = 1;
    delivered.clear();
    post_on_mouse_down(loose, 3, 4, 0);
    events_dispatch();
    EXPECT_EQ(delivered, (std::vector<object_header *>{loose}));
    proxy_remove(p, loose);
}

TEST_F(Program, DestructionLeavesNoProxyPointingAtAnObject)
{
    proxy_object *p = proxy();
    object_header *parent = make(TYPE_OBJECT);
    object_header *target = make(TYPE_OBJECT, parent);
    object_header *root = make(TYPE_OBJECT);
    proxy_add(p, target);

    // Destroying the proxy leaves its target where it was.
    object_destroy_children(&p->header);
    // The target stands in the proxy's child list but its parent is another object, so neither
    // this nor the call before it may destroy or move it.
    destroy(&p->header);
    EXPECT_EQ(proxy_list(), nullptr);
    EXPECT_TRUE(object_is_live(target));
    EXPECT_EQ(target->parent, parent);
    EXPECT_EQ(list_count(parent->children), 1);

    // A destroyed target or root is dropped; the proxy stops acting when nothing is left.
    proxy_object *q = proxy();
    proxy_add(q, target);
    proxy_set_from(q, root);
    // The target leaves the proxy's child list by itself, and the root alone keeps the proxy
    // acting until it is destroyed too.
    destroy(target);
    EXPECT_EQ(list_count(q->header.children), 0);
    EXPECT_TRUE(acting(q));
    destroy(root);
    EXPECT_EQ(q->from, nullptr);
    EXPECT_FALSE(acting(q));

    // A copy of a proxy, even a deep one, copies no object added to it.
    object_header *other = make(TYPE_OBJECT);
    proxy_add(q, other);
    object_header *copy = object_clone_tree(&q->header, true);
    // The copy did not come from make, so it is recorded by hand; destroy expects to find it
    // there.
    made.push_back(copy);
    EXPECT_EQ(list_count(copy->children), 0);
    destroy(copy);
    EXPECT_EQ(list_count(q->header.children), 1);
    proxy_remove(q, other);
}

} // namespace
