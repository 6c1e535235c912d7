// Script objects: creation (defaults, array properties, init callbacks,
// script initializers, instance lists), the tree, copying, destruction and
// what it leaves behind, and every method of the `object` class called
// through the machine's stack.
#include "engine/machine/object.h"

#include "app/classes.h"
#include "engine/machine/array.h"
#include "engine/machine/atom.h"
#include "engine/machine/classes.h"
#include "engine/log.h"
#include "engine/compiler/symbols.h"
#include "engine/compiler/syntax.h"
#include "engine/machine/variant.h"
#include "engine/machine/vm.h"
#include "engine/wstring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>
#include <functional>
#include <string>
#include <vector>

#include "support/vm_asm.h"
#include "support/probe_object.h"

namespace
{

// The record of the derived test class `probe_child`.
struct probe_child_object {
    // The base record sits at offset zero, so a pointer to this struct is also a valid
    // probe_object and object_header pointer. The casts in the init callbacks and the inherited
    // property offsets depend on that position, so no field may go in front of it.
    probe_object base;
    int32_t level;
};

// The ids are picked at run time by register_test_classes and hold nothing useful before
// SetUpTestSuite has run, so they cannot appear in static tables or constant expressions.
int32_t probe_type, probe_child_type, visual_type;
// The chain runs script_leaf, script_base, probe_child, probe, object. script_suicide hangs
// directly below object, which makes it a class unrelated to script_leaf for the membership test.
class_record *script_base, *script_leaf, *script_suicide;

std::vector<std::string> events; // what the callbacks, natives and handlers saw, in order
// Filled through record_error while a test runs and emptied by SetUp, so its content belongs to
// the current test.
std::vector<std::string> errors;

// Narrows each UTF-16 unit to one char, which is right for the ASCII names used here but would
// garble others. A null object gives "(null)", because object_name_string answers that text, so
// failure messages may pass null.
std::string name_of(const object_header *o)
{
    std::string out;
    for (const char16_t *p = object_name_string(o); *p; p++) out += char(*p);
    return out;
}

// The 37 methods of `object`, in the order of the method table below.
const char *const object_methods[] = {"children",
                                      "children_count",
                                      "constants",
                                      "descendants",
                                      "descendants_count",
                                      "destroy",
                                      "destroy_from",
                                      "is_undef",
                                      "methods",
                                      "nameof",
                                      "properties",
                                      "sizeof",
                                      "typeof",
                                      "add",
                                      "set_parent",
                                      "remove",
                                      "remove_all",
                                      "clone",
                                      "clone_from",
                                      "render_from",
                                      "print_from",
                                      "save_from",
                                      "save_as_string_from",
                                      "package_from",
                                      "load_to",
                                      "load_as_string_to",
                                      "rename",
                                      "unique_name",
                                      "self",
                                      "grab_focus",
                                      "play",
                                      "stop",
                                      "child_first",
                                      "sibling_first",
                                      "sibling_last",
                                      "sibling_next",
                                      "sibling_previous"};
// EveryMethodThroughTheStack compares its own table with this one index by index. A method added
// here therefore needs a case at the same position there, and this count raised.
static_assert(std::size(object_methods) == 37);

// The method registered on the object class itself (not a subclass's).
method_descriptor *own_method(const char *name)
{
    // Names are interned atoms, so comparing two integers is enough to compare names. The walk
    // stays within the method list of the object class record, and an unknown name gives null,
    // which callers check before they use it.
    int32_t atom = atom_intern_name(name);
    for (method_descriptor *m = find_class(TYPE_OBJECT)->methods; m; m = m->next)
        if (m->name == atom) return m;
    return nullptr;
}

void record_error(const char *text)
{
    // The text is copied into a std::string, so the entry stays valid whatever the reporter does
    // with its buffer afterwards.
    errors.push_back(text);
}

// Init callbacks: each sees its own level's defaults, not yet the base's.
void probe_init(object_header *o)
{
    auto *p = reinterpret_cast<probe_object *>(o);
    // By the time this runs the probe level's defaults are stored, so 42 is recorded even when the
    // object is of a derived class.
    events.push_back("init probe i32=" + std::to_string(p->i32));
}

void probe_child_init(object_header *o)
{
    auto *p = reinterpret_cast<probe_child_object *>(o);
    // The i32 part records how far creation has come: for a fresh object it reads 0 here, because
    // the probe level, whose default is 42, is filled in after this callback.
    events.push_back("init probe_child level=" + std::to_string(p->level) +
                     " i32=" + std::to_string(p->base.i32));
}

// The object a handler block runs for: pushed below the return position.
object_header *handler_object()
{
    object_header *o;
    // The four bytes at the stack pointer are skipped to reach the object. memcpy is used since an
    // address four bytes further on need not be aligned for an eight-byte pointer. The object is
    // read in place and stays on the stack, unlike in probe_native.
    memcpy(&o, reinterpret_cast<void *>(uintptr_t(vm_state.registers[VM_R_SP] + 4)), sizeof o);
    return o;
}

void script_base_init()
{
    // Creation runs this before the caller can give the object a name, so the recorded text
    // normally ends in a space with nothing after it.
    events.push_back("Init scripted_base " + name_of(handler_object()));
}
void script_leaf_init()
{
    events.push_back("Init scripted_leaf " + name_of(handler_object()));
}
void script_suicide_init()
{
    // Destroys the object while object_create is still working on it, so creation has to notice
    // that its object is gone and answer null instead of a dead pointer.
    object_destroy(handler_object());
}
void script_play_handler()
{
    events.push_back("handler play " + name_of(handler_object()));
}

// Natives of probe for play, rewind and stop.
void probe_native(const char *what)
{
    // A native takes its argument off the stack itself, so the pop here is what keeps the stack
    // pointer balanced after play, rewind and stop.
    object_header *o = vm_pop_object();
    events.push_back(std::string(what) + " " + name_of(o));
}
void probe_play()
{
    probe_native("play");
}
void probe_rewind()
{
    probe_native("rewind");
}
void probe_stop()
{
    probe_native("stop");
}

// Counts how often the array property's free hook ran. SetUp resets it, and a probe object
// destroyed together with its items array adds one.
int item_frees;
void items_free(void *user)
{
    item_frees++;
}
// Computes the element instead of storing it: key 4 yields 5. The whole eight-byte slot is written
// although the elements are 32-bit, so no stale upper half is left for the reader.
void items_get(void *user, int64_t key, void *value)
{
    *static_cast<uint64_t *>(value) = uint64_t(key + 1);
}

// The program's code: each block is a call of a test native and a return.
byte_buffer *program;

// Builds the small part of a syntax tree that a handler needs: the node for its code, a self
// declaration of the given type as third child and, on request, a result as left child. The code
// is written into program, so that buffer must exist before the first call.
syntax_node *handler_node(native_function native, int32_t self_type, bool with_result = false)
{
    syntax_node *node = vm_asm_native_handler(program, native);
    EXPECT_NE(node, nullptr);
    // The function returns a value, and gtest's ASSERT macros work only in functions returning
    // void. The check above therefore just records the failure, and this return keeps the null
    // node from being used.
    if (!node) return nullptr;
    syntax_node *self = syntax_node_new(NODE_DECLARATION, 0);
    self->type = self_type;
    self->atom = SYMBOL_SELF_NAME;
    node->children[NODE_THIRD] = self;
    // The int32 result gives the handler a signature that differs from one taking just the object.
    // That difference alone decides whether play runs it.
    if (with_result) {
        syntax_node *result = syntax_node_new(NODE_IDENTIFIER, 0);
        result->type = TYPE_INT32;
        node->children[NODE_LEFT] = result;
    }
    return node;
}

// Runs once for the whole suite, from the base classes down: a class is registered before another
// one names it as parent, and a script class must exist before its type_id can be used for a
// parent link or a handler.
void register_test_classes()
{
    register_all_classes();
    // A free id is registered before the next one is asked for, here and further down, so two test
    // classes cannot be handed the same id.
    probe_type = probe_free_builtin_id();
    register_class(probe_type, int32_t(sizeof(probe_object)), atom_intern_name("probe"), probe_init);
    set_parent_class(probe_type, TYPE_OBJECT);
    // The defaults are chosen so that a wrong width or sign shows. -3 needs sign handling, 1 << 40
    // does not fit into 32 bits, and 1.5 and -0.25 are exact in binary, so the tests can compare
    // them with plain equality.
    register_property("i8", probe_type, offsetof(probe_object, i8), TYPE_INT8, nullptr, -3);
    register_property("i16", probe_type, offsetof(probe_object, i16), TYPE_INT16, nullptr, 1000);
    register_property("i32", probe_type, offsetof(probe_object, i32), TYPE_INT32, nullptr, 42);
    register_property("i64", probe_type, offsetof(probe_object, i64), TYPE_INT64, nullptr, int64_t(1) << 40);
    register_property("r32", probe_type, offsetof(probe_object, r32), TYPE_REAL32, nullptr, 1.5);
    register_property("r64", probe_type, offsetof(probe_object, r64), TYPE_REAL64, nullptr, -0.25);
    register_property("flag", probe_type, offsetof(probe_object, flag), TYPE_BOOL, nullptr, 1);
    // The top bit is set, so reading this colour as a signed 32-bit number or widening it with its
    // sign would give a different value from the one the tests compare.
    register_property("tint", probe_type, offsetof(probe_object, tint), TYPE_COLOR, nullptr, 0xFF8000FFu);
    register_property("text", probe_type, offsetof(probe_object, text), TYPE_STRING, nullptr, 0);
    register_property("link", probe_type, offsetof(probe_object, link), TYPE_OBJECT, nullptr, nullptr);
    // Instead of a default value this property gets hooks. The items array made for each object
    // calls items_get to read an element and items_free when it goes, with the owning object as
    // the user pointer.
    register_array_property("items", probe_type, offsetof(probe_object, items), TYPE_INT32, nullptr,
                            items_get, nullptr, items_free, nullptr, nullptr);
    // X is registered with 2 here and with 1 on probe_child below. The clash is deliberate input
    // for the constants test, which shows which of the two a probe_child object reports.
    register_constant("X", probe_type, TYPE_INT32, 2);
    register_method("play", probe_play, 0, 1, probe_type);
    register_method("rewind", probe_rewind, 0, 1, probe_type);
    register_method("stop", probe_stop, 0, 1, probe_type);

    probe_child_type = probe_free_builtin_id();
    register_class(probe_child_type, int32_t(sizeof(probe_child_object)), atom_intern_name("probe_child"),
                   probe_child_init);
    set_parent_class(probe_child_type, probe_type);
    register_property("level", probe_child_type, offsetof(probe_child_object, level), TYPE_INT32, nullptr, 7);
    register_constant("X", probe_child_type, TYPE_INT32, 1);
    register_constant("Y", probe_child_type, TYPE_REAL64, 0.5);

    // Class 29 may exist already after register_all_classes. A minimal one is made only when it is
    // missing, so visual_type gets the same parent in both situations.
    if (!find_class(29))
        register_class(29, int32_t(sizeof(object_header)), atom_intern_name("VISOBJ"), nullptr);
    visual_type = probe_free_builtin_id();
    register_class(visual_type, int32_t(sizeof(object_header)), atom_intern_name("probe_visual"), nullptr);
    set_parent_class(visual_type, 29);

    // Created before the first handler_node call, which appends code to it. SetUp hands the same
    // buffer to the machine for every test, so the handler nodes keep pointing at valid code.
    program = buffer_new();
    script_base = class_new_dynamic(atom_intern_name("scripted_base"));
    // The script classes start below probe_child, so the built-in part of a scripted object is a
    // probe_child_object. That makes probe_child the nearest built-in class of both scripted_base
    // and scripted_leaf.
    set_parent_class(script_base->type_id, probe_child_type);
    script_base->script_initializer = handler_node(script_base_init, script_base->type_id);
    script_leaf = class_new_dynamic(atom_intern_name("scripted_leaf"));
    set_parent_class(script_leaf->type_id, script_base->type_id);
    script_leaf->script_initializer = handler_node(script_leaf_init, script_leaf->type_id);
    // This handler takes just the object and is expected to run after the native play of the same
    // object.
    class_bind_handler(atom_intern_name("play"), script_leaf->type_id,
                       handler_node(script_play_handler, script_leaf->type_id));
    // Bound by name but not taking just the object: never run by play.
    class_bind_handler(atom_intern_name("play"), script_leaf->type_id,
                       handler_node(script_play_handler, script_leaf->type_id, true));
    script_suicide = class_new_dynamic(atom_intern_name("scripted_suicide"));
    set_parent_class(script_suicide->type_id, TYPE_OBJECT);
    script_suicide->script_initializer = handler_node(script_suicide_init, script_suicide->type_id);
}

class Objects : public testing::Test
{
  protected:
    // gtest calls this once before the first test of the suite. The classes, their ids and their
    // handlers are shared by all tests, so whatever a test adds to a class stays visible to the
    // tests after it.
    static void SetUpTestSuite() { register_test_classes(); }
    void SetUp() override
    {
        // The class hooks a test adds (and the class modules' ones) are not
        // the next test's: each adds the ones it looks at.
        object_drop_class_destroy_hooks();
        vm_reset();
        // Set again after the reset at the start of each test, because script initializers and
        // handlers run from this buffer as soon as a script object is created or played.
        vm_set_program_code(program);
        events.clear();
        errors.clear();
        set_error_message_handler(record_error);
        item_frees = 0;
    }
    void TearDown() override
    {
        // Taken out before the objects are freed, so that an error reported during the clean-up is
        // not written into errors.
        set_error_message_handler(nullptr);
        for (object_header *o : made) object_free(o);
        vm_reset();
    }

    // Type 0 stands for probe_type. The result is typed as probe_object whatever the class, but
    // for visual_type the record is just an object_header, so there only the header part may be
    // touched.
    probe_object *probe(const char *name = nullptr, int32_t type = 0)
    {
        object_header *o = object_create(type ? type : probe_type);
        // The name is set after creation has finished, so init callbacks and script initializers
        // see an unnamed object. Without a name the atom stays 0.
        if (name) o->name = atom_intern_name(name);
        made.push_back(o);
        return reinterpret_cast<probe_object *>(o);
    }
    // Makes a probe object and hangs it below the parent if one is given. Children are appended,
    // so the order of the calls in a test is the order the child lists are compared in.
    object_header *node(const char *name, object_header *parent = nullptr)
    {
        object_header *o = &probe(name)->header;
        if (parent) {
            EXPECT_TRUE(object_add_child(parent, o));
        }
        return o;
    }
    // A null list gives an empty vector, which matters because an object that has lost its last
    // child holds a null list and not an empty one.
    static std::vector<std::string> names(pooled_list list)
    {
        std::vector<std::string> out;
        for (list_node *n = list ? list->first : nullptr; n; n = n->next)
            out.push_back(name_of(static_cast<object_header *>(n->item)));
        return out;
    }
    // Reads the elements by index from 0 to count - 1, so it suits arrays filled without gaps. A
    // slot is a 64-bit integer, and for object arrays it holds the object's address.
    static std::vector<std::string> element_names(object_header *array)
    {
        auto *a = reinterpret_cast<array_object *>(array);
        std::vector<std::string> out;
        for (int64_t i = 0; i < a->table->count; i++)
            out.push_back(
                name_of(reinterpret_cast<object_header *>(uintptr_t(*array_get_index(a->table, i)))));
        return out;
    }
    // The table may be null, as it is for a class without instances. Tests rely on the answer
    // being false then.
    static bool listed(const item_table *table, const void *o) { return item_table_contains(table, o); }
    // Arguments must be on the stack before the call, the receiver first, and results are left
    // there for the caller to pop. ASSERT_NE leaves only this function, so a test continues after
    // a missing method and may then fail on its results too.
    static void call(const char *method, int32_t owner = TYPE_OBJECT)
    {
        method_descriptor *m =
            owner == TYPE_OBJECT ? own_method(method) : find_method(atom_intern_name(method), owner);
        ASSERT_NE(m, nullptr) << method;
        m->native();
    }
    // A string pushed for a native: the native owns it.
    static void push_text(const char *text) { vm_push_string(wstring_from_utf8(text)); }
    // A string result as the machine's popping code takes it: held, then released.
    static std::string pop_text()
    {
        // The text is copied before the reference is given back. The ref and unref pair treats the
        // result like a real caller would: a string nobody else holds goes from 0 to 1 and back to
        // 0, while one with an owner survives.
        wstring *s = vm_pop_string().take();
        std::string out = wstring_to_utf8(s);
        vm_string_ref(s);
        vm_string_unref(s);
        return out;
    }

    // The objects TearDown frees. Tests often take out an object they destroy themselves, and
    // others leave it in, which works because object_free does nothing for an object already
    // released.
    std::vector<object_header *> made;
};

// Class membership follows the parent chain through built-in and script
// classes; no object, a sibling class and an array type are not members.
TEST_F(Objects, IsAFollowsTheClassChain)
{
    object_header *plain = object_create(TYPE_OBJECT);
    object_header *base = &probe("base")->header;
    object_header *child = &probe("child", probe_child_type)->header;
    object_header *leaf = &probe("leaf", script_leaf->type_id)->header;
    // Only the header of this object is used, since visual_type has no probe fields.
    object_header *visual = &probe("visual", visual_type)->header;
    made.push_back(plain);
    const struct {
        object_header *object;
        int32_t type;
        bool member;
    } cases[] = {
        {plain, TYPE_OBJECT, true},
        {plain, probe_type, false},
        {base, probe_type, true},
        {base, TYPE_OBJECT, true},
        {base, probe_child_type, false},
        {child, probe_child_type, true},
        {child, probe_type, true},
        {leaf, script_leaf->type_id, true},
        {leaf, script_base->type_id, true},
        {leaf, probe_child_type, true},
        {leaf, probe_type, true},
        {leaf, TYPE_OBJECT, true},
        {leaf, script_suicide->type_id, false},
        {leaf, visual_type, false},
        {visual, 29, true},
        {visual, probe_type, false},
        {base, type_make_array(probe_type, 1), false},
        {nullptr, TYPE_OBJECT, false},
        {nullptr, probe_type, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(name_of(c.object) + " of type " + std::to_string(c.type));
        EXPECT_EQ(object_is_a(c.object, c.type), c.member);
        // object_as must agree with object_is_a: the same address, retyped, for a member and null
        // otherwise, so a caller can test the pointer instead of asking twice.
        EXPECT_EQ(object_as<probe_object>(c.object, c.type),
                  c.member ? reinterpret_cast<probe_object *>(c.object) : nullptr);
    }
    // A destroyed object keeps its class while its memory is held: the
    // answer is about the class, liveness is object_is_live's.
    object_hold_releases();
    object_header *gone = object_create(probe_child_type);
    object_destroy(gone);
    EXPECT_FALSE(object_is_live(gone));
    // The hold opened above keeps the header readable, which is what makes asking for the class of
    // a destroyed object valid here. Without the hold the block could already serve something
    // else.
    EXPECT_TRUE(object_is_a(gone, probe_type));
    object_release_held();
}

TEST_F(Objects, CreationStoresDefaultsAndArrayProperties)
{
    probe_object *p = probe();
    EXPECT_EQ(p->header.type_id, probe_type);
    // The class record is cached in the header beside the type id, and both have to name the same
    // class.
    EXPECT_EQ(p->header.cls, find_class(probe_type));
    EXPECT_EQ(p->header.name, 0);
    EXPECT_EQ(p->i8, -3);
    EXPECT_EQ(p->i16, 1000);
    EXPECT_EQ(p->i32, 42);
    EXPECT_EQ(p->i64, int64_t(1) << 40);
    EXPECT_EQ(p->r32, 1.5f);
    EXPECT_EQ(p->r64, -0.25);
    EXPECT_EQ(p->flag, 1);
    EXPECT_EQ(p->tint, 0xFF8000FFu);
    EXPECT_EQ(p->text, nullptr);
    EXPECT_EQ(p->link, nullptr);
    ASSERT_NE(p->items, nullptr);
    EXPECT_TRUE(array_is_array(&p->items->header));
    EXPECT_EQ(p->items->element_type, TYPE_INT32);
    // The array's hooks are given this user pointer, so it has to be the owning object. A copy of
    // the object needs its own array for the same reason.
    EXPECT_EQ(p->items->table->user, &p->header);
    EXPECT_EQ(p->items->table->hooks.get, &items_get);
    EXPECT_EQ(*array_get_index(p->items->table, 4), 5u); // computed by the owner's hook
    // An id that belongs to no class gives null instead of an object without a class record.
    EXPECT_EQ(object_create(0x00FFFFF0), nullptr);
    EXPECT_EQ(find_class(probe_type)->instances, nullptr); // built-in objects join no instance list
}

TEST_F(Objects, CreationFollowsPropertiesAndParentsAddedLater)
{
    // A class that only sets defaults, grown while objects of it exist.
    int32_t plain_type = probe_free_builtin_id();
    ASSERT_GT(plain_type, 0);
    // The record size of 64 is fixed before any property exists. The last field ends 24 bytes
    // after the header, so properties added later fall inside memory that the earlier objects
    // already have.
    register_class(plain_type, 64, atom_intern_name("plain_grown"), nullptr);
    set_parent_class(plain_type, TYPE_OBJECT);
    const int32_t at_a = int32_t(sizeof(object_header)), at_b = at_a + 8, at_c = at_a + 16;
    // Reads eight bytes even for the 32-bit property. On a little-endian machine the low half is
    // the field and the high half is the padding behind it, and the padding is checked as well
    // further down.
    auto field = [](object_header *o, int32_t offset) {
        int64_t v = 0;
        memcpy(&v, reinterpret_cast<uint8_t *>(o) + offset, sizeof v);
        return v;
    };
    register_property("a", plain_type, at_a, TYPE_INT32, nullptr, 7);
    object_header *first = object_create(plain_type);
    // Added while first already exists. Defaults are stored at creation, so first keeps zero at
    // this offset and second starts with -5.
    register_property("b", plain_type, at_b, TYPE_INT64, nullptr, -5);
    object_header *second = object_create(plain_type);
    // A script class below it, with a field of its own, then one more base property.
    class_record *derived = class_new_dynamic(atom_intern_name("plain_derived"));
    set_parent_class(derived->type_id, plain_type);
    // The field of the script class must lie behind the base record, so its offset has to be at
    // least 64. Otherwise it would overlap b or c of the base class.
    int32_t own = class_add_field(atom_intern_name("own"), derived->type_id, TYPE_INT64);
    object_header *third = object_create(derived->type_id);
    // The derived class was already used to create third, so anything prepared for it at that time
    // must be renewed: fourth has to pick up the 9 from the base class.
    register_property("c", plain_type, at_c, TYPE_INT64, nullptr, 9);
    object_header *fourth = object_create(derived->type_id);
    object_header *fifth = object_create(plain_type);
    for (object_header *o : {first, second, third, fourth, fifth}) {
        ASSERT_NE(o, nullptr);
        made.push_back(o);
    }
    struct expected_case {
        const char *what;
        object_header *object;
        int64_t a, b, c;
    };
    const expected_case cases[] = {
        {"before b", first, 7, 0, 0},          {"after b", second, 7, -5, 0}, {"derived", third, 7, -5, 0},
        {"derived after c", fourth, 7, -5, 9}, {"after c", fifth, 7, -5, 9},
    };
    for (const expected_case &c : cases) {
        EXPECT_EQ(int32_t(field(c.object, at_a)), c.a) << c.what;
        EXPECT_EQ(field(c.object, at_b), c.b) << c.what;
        EXPECT_EQ(field(c.object, at_c), c.c) << c.what;
        EXPECT_EQ(c.object->parent, nullptr) << c.what;
        EXPECT_EQ(c.object->children, nullptr) << c.what;
        EXPECT_EQ(c.object->name, 0) << c.what;
    }
    EXPECT_EQ(third->cls, derived);
    EXPECT_EQ(fourth->type_id, derived->type_id);
    EXPECT_TRUE(listed(derived->instances, fourth));
    // A built-in class directly above a script class also lists the script objects, although plain
    // built-in objects join no list.
    EXPECT_TRUE(listed(find_class(plain_type)->instances, fourth));
    ASSERT_GE(own, 64);

    // A block used before starts again from the defaults.
    memset(reinterpret_cast<uint8_t *>(fifth) + sizeof(object_header), 0xEE, 64 - sizeof(object_header));
    // The name is spoiled along with the fields, so both the header and the body of the block
    // would show leftovers if creation did not reset them.
    fifth->name = atom_intern_name("scribbled");
    // The loop above pushed fifth last, so this removes exactly that entry before the object is
    // destroyed by hand.
    made.pop_back();
    object_destroy(fifth);
    // Destroyed blocks are set aside at first. This gives them back to the pool, so that the next
    // creation of the same size can get the scribbled block.
    object_release_pending();
    object_header *again = object_create(plain_type);
    made.push_back(again);
    EXPECT_EQ(field(again, at_b), -5);
    EXPECT_EQ(field(again, at_c), 9);
    EXPECT_EQ(int32_t(field(again, at_a)), 7);
    // The shift isolates the four bytes behind the 32-bit field. With 7 stored and clean padding
    // the whole value is 7 and the shift gives 0, while a leftover 0xEE pattern would show up
    // here.
    EXPECT_EQ(field(again, at_a) >> 32, 0); // the padding after a 32-bit field is zero too
    EXPECT_EQ(again->name, 0);
}

TEST_F(Objects, InitCallbacksRunMostDerivedFirst)
{
    probe(nullptr, probe_child_type);
    // Creation works from the derived class to its base, storing one level's defaults and then
    // calling that level's callback. The first entry therefore has level 7 but i32 still 0, and
    // the second already has i32 42.
    EXPECT_EQ(events, (std::vector<std::string>{"init probe_child level=7 i32=0", "init probe i32=42"}));
}

TEST_F(Objects, ScriptInitializersRunBaseFirstAndFillInstanceLists)
{
    object_header *o = &probe(nullptr, script_leaf->type_id)->header;
    o->name = atom_intern_name("late"); // named after creation: Init saw no name
    // Two orders meet in this list: the built-in callbacks run from the derived class to the base,
    // and after them the script initializers run from the base to the derived class, so a derived
    // script can build on what its base has set up.
    EXPECT_EQ(events, (std::vector<std::string>{"init probe_child level=7 i32=0", "init probe i32=42",
                                                "Init scripted_base ", "Init scripted_leaf "}));
    EXPECT_EQ(reinterpret_cast<probe_child_object *>(o)->level, 7);
    EXPECT_TRUE(listed(script_leaf->instances, o));
    EXPECT_TRUE(listed(script_base->instances, o));
    EXPECT_TRUE(listed(find_class(probe_child_type)->instances, o));
    // Only the nearest built-in ancestor, probe_child, keeps the script object in its list. The
    // classes further up do not.
    EXPECT_FALSE(listed(find_class(probe_type)->instances, o));
    // A count of exactly 1 also shows that script objects of earlier tests left the list when they
    // were freed.
    EXPECT_EQ(item_table_count(script_leaf->instances), 1);

    object_header *b = &probe(nullptr, script_base->type_id)->header;
    EXPECT_FALSE(listed(script_leaf->instances, b));
    EXPECT_TRUE(listed(script_base->instances, b));

    // Destruction takes the object out of every list.
    object_destroy(o);
    EXPECT_FALSE(listed(script_leaf->instances, o));
    EXPECT_FALSE(listed(script_base->instances, o));
    EXPECT_FALSE(listed(find_class(probe_child_type)->instances, o));
    EXPECT_TRUE(listed(script_base->instances, b));
}

TEST_F(Objects, AnInitializerThatDestroysItsObjectYieldsNull)
{
    EXPECT_EQ(object_create(script_suicide->type_id), nullptr);
    // The cancelled creation must not leave its object in a list. An emptied instance table is
    // dropped, so null is expected and not a table with zero entries.
    EXPECT_EQ(script_suicide->instances, nullptr);
    EXPECT_EQ(find_class(TYPE_OBJECT)->instances, nullptr);
}

TEST_F(Objects, VisualFlagsComeFromTheClass)
{
    object_header *v = object_create(visual_type);
    made.push_back(v);
    // The class has no flag of its own. The answer comes from its parent, class 29.
    EXPECT_TRUE(object_is_visobj(v));
    EXPECT_FALSE(object_is_visobj_2d(v));
    EXPECT_FALSE(object_is_visobj(&probe()->header));
    EXPECT_FALSE(object_is_camera(nullptr));
    EXPECT_EQ(object_base_type(v), visual_type);
    // For a script object the base type is the nearest built-in class, found by going past
    // scripted_leaf and scripted_base to probe_child. A built-in object is its own base type, as
    // the line before shows.
    EXPECT_EQ(object_base_type(&probe(nullptr, script_leaf->type_id)->header), probe_child_type);
}

TEST_F(Objects, TreeOperationsKeepOneParentAndNoLoops)
{
    // The starting tree is root with the children a and b, and a1 below a. The moves further down
    // change it step by step, so the order of the blocks in this test matters.
    object_header *root = node("root"), *a = node("a", root), *b = node("b", root), *a1 = node("a1", a);
    object_header *other = node("other");
    EXPECT_EQ(names(root->children), (std::vector<std::string>{"a", "b"}));

    EXPECT_TRUE(object_add_child(root, a)); // already a child: unchanged
    EXPECT_EQ(names(root->children), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(object_add_child(other, a)); // moves from root
    EXPECT_EQ(names(root->children), (std::vector<std::string>{"b"}));
    EXPECT_EQ(a->parent, other);
    EXPECT_TRUE(object_add_child(root, a));

    // An ancestor (or the object itself) never becomes a child.
    EXPECT_FALSE(object_add_child(a1, root));
    EXPECT_FALSE(object_add_child(a, a));
    // set_parent names the child first and the new parent second, the reverse of add_child, so
    // this is the same forbidden loop as the first refusal, reached from the other side.
    EXPECT_FALSE(object_set_parent(root, a1));
    // A refused move must leave both ends alone: root still has no parent, and a1 has gained no
    // child.
    EXPECT_EQ(root->parent, nullptr);
    EXPECT_EQ(names(a1->children), std::vector<std::string>{});
    EXPECT_FALSE(object_add_child(nullptr, a));
    EXPECT_FALSE(object_add_child(a, nullptr));

    struct descendant_case {
        object_header *object, *other;
        bool expected;
    };
    // The first object is the upper one: {root, a1} is true because a1 lies below root, and {a1,
    // root} is false. An object counts as its own descendant, so a caller that needs a strict
    // answer has to compare the two first.
    const descendant_case cases[] = {{root, root, true}, {root, a1, true}, {a, a1, true},
                                     {a1, root, false},  {b, a1, false},   {nullptr, a, false}};
    for (const descendant_case &c : cases)
        EXPECT_EQ(object_is_descendant(c.object, c.other), c.expected)
            << name_of(c.object) << " " << name_of(c.other);

    EXPECT_TRUE(object_set_parent(a1, b));
    EXPECT_EQ(a1->parent, b);
    // When the last child leaves, the list becomes null. Code that walks children has to test for
    // null and cannot expect an empty list.
    EXPECT_EQ(a->children, nullptr);
    EXPECT_TRUE(object_set_parent(a1, nullptr));
    EXPECT_EQ(a1->parent, nullptr);
    EXPECT_EQ(b->children, nullptr);

    EXPECT_FALSE(object_remove_child(root, a1)); // not its child
    EXPECT_TRUE(object_remove_child(root, b));
    EXPECT_EQ(b->parent, nullptr);
}

TEST_F(Objects, FindNamedChildSearchesUpwards)
{
    object_header *root = node("root"), *a = node("a", root), *a1 = node("a1", a);
    object_header *target = node("target", root);
    object_header *v = object_create(visual_type);
    made.push_back(v);
    v->name = atom_intern_name("target");
    // Puts a second object called target nearer to a1 but of another class, so that name and class
    // both matter in the search.
    object_add_child(a, v);
    int32_t name = atom_intern_name("target");
    // The target below a has the wrong class, so the search passes it and goes on to the children
    // of root, where the probe object is found. Asking for visual_type in the next line stops at
    // the nearer one.
    EXPECT_EQ(object_find_named_child_up(a1, name, probe_type), target);
    EXPECT_EQ(object_find_named_child_up(a1, name, visual_type), v);
    EXPECT_EQ(object_find_named_child_up(a1, atom_intern_name("none"), probe_type), nullptr);
    EXPECT_EQ(object_find_named_child_up(nullptr, name, probe_type), nullptr);
}

TEST_F(Objects, CloneCopiesPropertiesAndSharesReferences)
{
    probe_object *p = probe("source");
    object_header *linked = node("linked");
    p->text = wstring_from_utf8("hello");
    // Sets the one reference owned by the field. A string property is released with its object, so
    // the count must already include the field.
    p->text->refcount = 1;
    p->link = linked;
    p->i32 = -9;
    p->r64 = 3.5;
    node("child", &p->header);

    // With false, only the object itself is copied. The copy has neither the children nor the
    // parent of the source, so a caller has to add it to a tree itself.
    auto *c = reinterpret_cast<probe_object *>(object_clone_tree(&p->header, false));
    made.push_back(&c->header);
    EXPECT_EQ(c->header.name, p->header.name);
    EXPECT_EQ(c->i32, -9);
    EXPECT_EQ(c->r64, 3.5);
    // An object reference is copied as a pointer, so source and copy share the linked object. The
    // string below is duplicated, and changing it in the copy leaves the source at "hello".
    EXPECT_EQ(c->link, linked);
    ASSERT_NE(c->text, nullptr);
    EXPECT_NE(c->text, p->text);
    wstring_set_utf8(c->text, "changed");
    EXPECT_STREQ(wstring_to_utf8(p->text), "hello");
    EXPECT_NE(c->items, p->items);
    // The copy gets its own items array bound to itself. Sharing the array would give its hooks
    // the source as user pointer and free it along with whichever object goes first.
    EXPECT_EQ(c->items->table->user, &c->header);
    EXPECT_EQ(c->header.children, nullptr);
    EXPECT_EQ(c->header.parent, nullptr);
    EXPECT_EQ(object_clone_tree(nullptr, true), nullptr);
}

std::vector<std::pair<object_header *, object_header *>> cloned;
void record_clone(object_header *source, object_header *copy)
{
    // Keeps which copy came from which source. The test uses the list to count the copies and to
    // hand all of them to the clean-up.
    cloned.push_back({source, copy});
}

TEST_F(Objects, CloneFromMirrorsTheTree)
{
    object_header *root = node("root"), *a = node("a", root), *b = node("b", root);
    node("a1", a);
    node("a2", a);
    node("b1", b);
    cloned.clear();
    object_add_clone_hook(probe_type, record_clone);
    object_header *copy = object_clone_tree(root, true);
    made.push_back(copy);
    // One call for each object of the tree: root, a, b, a1, a2 and b1 make six.
    EXPECT_EQ(cloned.size(), 6u);
    // Freeing the root of the copy does not free the objects below it, so each copy is added by
    // itself. The root copy ends up in made twice, and the second object_free finds it released
    // already.
    for (auto &pair : cloned) made.push_back(pair.second);
    EXPECT_EQ(name_of(copy), "root");
    EXPECT_EQ(names(copy->children), (std::vector<std::string>{"a", "b"}));
    object_header *ca = static_cast<object_header *>(copy->children->first->item);
    object_header *cb = static_cast<object_header *>(copy->children->last->item);
    EXPECT_NE(ca, a);
    EXPECT_EQ(ca->parent, copy);
    EXPECT_EQ(names(ca->children), (std::vector<std::string>{"a1", "a2"}));
    EXPECT_EQ(names(cb->children), (std::vector<std::string>{"b1"}));
    // The copies must point at each other and not into the source tree, so the parent link is
    // checked at the deepest level too.
    EXPECT_EQ(static_cast<object_header *>(cb->children->first->item)->parent, cb);
    EXPECT_EQ(names(root->children), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(errors.empty());
}

TEST_F(Objects, CloningAnObjectListedAsItsOwnChildIsRefused)
{
    object_header *o = node("loop");
    // object_add_child refuses such a loop, so the list is changed directly. The object's parent
    // field stays null.
    list_append(&o->children, o); // a broken list, made by hand
    object_header *copy = object_clone_tree(o, true);
    made.push_back(copy);
    // The whole vector is compared, so the error must be reported exactly once. The object itself
    // is still copied, just without children.
    EXPECT_EQ(errors, std::vector<std::string>{"Recursive cloning not permitted."});
    EXPECT_EQ(copy->children, nullptr);
    // The hand-made loop is undone before TearDown frees the object, so the clean-up does not meet
    // an object listed below itself.
    list_remove(&o->children, o);
}

// Stand-ins for the subsystems that keep object references of their own.
struct subsystems {
    // Plain pointers that own nothing. If the destroy hook did not clear them, they would keep the
    // address of a released object.
    object_header *capture = nullptr, *last_pressed = nullptr;
    std::vector<object_header *> hovered, queued_targets, tweened;
    pooled_list timers = nullptr;
    std::vector<std::string> seen; // what the hook saw of each object
} world;

void forget_object(object_header *o)
{
    // Runs while the object is still linked, so the parent's name can be recorded. For x below
    // root the entry is "x under root", and for the unnamed items array without a parent it is an
    // empty string.
    world.seen.push_back(name_of(o) + (o->parent ? " under " + name_of(o->parent) : ""));
    if (world.capture == o) world.capture = nullptr;
    if (world.last_pressed == o) world.last_pressed = nullptr;
    // Removes repeated entries in one pass: {x, sibling, x} becomes {sibling}, and the order of
    // the others is kept.
    for (auto *v : {&world.hovered, &world.queued_targets, &world.tweened})
        v->erase(std::remove(v->begin(), v->end(), o), v->end());
    // The hook also runs for objects that are not in this list, such as the items array, so
    // removing an absent item has to be harmless.
    list_remove(&world.timers, o);
}

TEST_F(Objects, DestroyLeavesNothingReferringToTheObject)
{
    object_add_destroy_hook(forget_object);
    object_add_destroy_hook(forget_object); // once only
    object_header *root = node("root");
    // A scripted object has the most places that can refer to it: two script classes and
    // probe_child list it as an instance, besides the tree, the focus and the render root.
    object_header *x = &probe("x", script_leaf->type_id)->header;
    object_add_child(root, x);
    object_header *x1 = node("x1", x), *x2 = node("x2", x);
    node("x1a", x1);
    object_header *sibling = node("sibling", root);

    object_set_focus(x);
    // Makes x the render root through the script method, so that destroying it must also reset the
    // value object_render_root answers.
    vm_push_object(x);
    call("render_from");
    // Cleared after the tree is built and directly before use, so that seen holds only what the
    // one destroy below causes.
    world = subsystems{};
    world.capture = world.last_pressed = x;
    world.hovered = {sibling, x};
    world.queued_targets = {x, sibling, x};
    world.tweened = {x};
    list_append(&world.timers, x);
    events.clear();

    vm_push_object(x);
    call("destroy");

    EXPECT_FALSE(object_is_live(x));
    // The hook saw the object still in place, then the ARRAY of its array property.
    EXPECT_EQ(world.seen, (std::vector<std::string>{"x under root", ""}));
    EXPECT_EQ(names(root->children), std::vector<std::string>{"sibling"});
    EXPECT_EQ(object_focus(), nullptr);
    EXPECT_EQ(object_render_root(), nullptr);
    EXPECT_EQ(world.capture, nullptr);
    EXPECT_EQ(world.last_pressed, nullptr);
    EXPECT_EQ(world.hovered, std::vector<object_header *>{sibling});
    EXPECT_EQ(world.queued_targets, std::vector<object_header *>{sibling});
    EXPECT_TRUE(world.tweened.empty());
    EXPECT_EQ(world.timers, nullptr);
    // Goes up through script and built-in classes alike. Some of them have no instance table at
    // all, which counts as not listed.
    for (class_record *c = script_leaf; c; c = c->parent) EXPECT_FALSE(listed(c->instances, x));
    // The children stay, without the released parent.
    EXPECT_TRUE(object_is_live(x1));
    EXPECT_TRUE(object_is_live(x2));
    EXPECT_EQ(x1->parent, nullptr);
    EXPECT_EQ(x2->parent, nullptr);
    // Only the direct children lose their parent. The link between x1 and x1a is untouched, so a
    // subtree survives whole when the object above it goes.
    EXPECT_EQ(names(x1->children), std::vector<std::string>{"x1a"});
    // The ARRAY made for its array property went with it.
    EXPECT_EQ(item_frees, 1);
    // The pointer value is still usable for the search, although the object is dead. Taking it out
    // keeps TearDown from being given an address that may have been reused.
    made.erase(std::find(made.begin(), made.end(), x));
}

// Destroy hooks registered for a class: each names the hook and the object.
std::vector<std::string> typed_hook_calls;
void typed_hook_probe(object_header *o)
{
    typed_hook_calls.push_back("probe:" + name_of(o));
}
void typed_hook_child(object_header *o)
{
    typed_hook_calls.push_back("child:" + name_of(o));
}
void typed_hook_every(object_header *o)
{
    typed_hook_calls.push_back("every:" + name_of(o));
}
void typed_hook_visual(object_header *o)
{
    typed_hook_calls.push_back("visual:" + name_of(o));
}

// Hooks for a class and hooks for every object share one order, the order in which they were
// added. For probe_child that is child, every, probe. For probe it is every, probe, child, because
// the child hook applies to that class only through its last registration.
TEST_F(Objects, ClassDestroyHooksRunForThatClassAndItsDescendantsInOrder)
{
    object_add_destroy_hook_for(probe_child_type, typed_hook_child);
    object_add_destroy_hook(typed_hook_every);
    object_add_destroy_hook_for(probe_type, typed_hook_probe);
    object_add_destroy_hook_for(probe_type, typed_hook_probe); // once only
    // Named for a class and its base: it runs once, where it was added first.
    object_add_destroy_hook_for(probe_type, typed_hook_child);
    const struct {
        const char *name;
        int32_t type;
        std::vector<std::string> calls;
    } cases[] = {
        {"plain", TYPE_OBJECT, {"every:plain"}},
        {"base", probe_type, {"every:base", "probe:base", "child:base"}},
        {"child", probe_child_type, {"child:child", "every:child", "probe:child"}},
        {"leaf", script_leaf->type_id, {"child:leaf", "every:leaf", "probe:leaf"}},
        {"visual", visual_type, {"every:visual"}},
    };
    // The first round makes each class build its hook list, and the second adds a hook for class
    // 29 and repeats the cases. Only probe_visual descends from 29, so its expected list alone
    // grows.
    for (bool later : {false, true}) {
        // A hook added once the classes' lists were made is seen by them too.
        if (later) object_add_destroy_hook_for(29, typed_hook_visual);
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (later ? " (later)" : ""));
            object_header *o =
                c.type == TYPE_OBJECT ? object_create(TYPE_OBJECT) : &probe(nullptr, c.type)->header;
            ASSERT_NE(o, nullptr);
            // Named before the destroy, since the hooks write the name. An unnamed object could
            // not be told apart from the items array, whose entry is "every:".
            o->name = atom_intern_name(c.name);
            typed_hook_calls.clear();
            object_destroy(o);
            made.erase(std::remove(made.begin(), made.end(), o), made.end());
            std::vector<std::string> expected = c.calls;
            if (later && c.type == visual_type) expected.push_back("visual:visual");
            // The unnamed ARRAY of a probe's array property goes with it,
            // past the every-object hook only.
            std::erase(typed_hook_calls, "every:");
            EXPECT_EQ(typed_hook_calls, expected);
        }
    }
}

// A class's hook that adds a hook and destroys another object of its class:
// the nested destroy makes the class's list again while the outer destroy
// still walks the old one (freed only once both are done), and each object
// gets the hooks its destroy began with.
object_header *typed_hook_victim;
void typed_hook_late(object_header *o)
{
    typed_hook_calls.push_back("late:" + name_of(o));
}
void typed_hook_nesting(object_header *o)
{
    typed_hook_calls.push_back("nesting:" + name_of(o));
    // The victim pointer is taken and cleared in one step. The hook runs again for the victim and
    // finds null there, which ends the nesting after one level.
    if (object_header *victim = std::exchange(typed_hook_victim, nullptr)) {
        // Added before the nested destroy, so the victim's list already contains the late hook,
        // while the list the outer destroy is walking does not.
        object_add_destroy_hook_for(probe_child_type, typed_hook_late);
        object_destroy(victim);
    }
}

TEST_F(Objects, HooksAddedByADestroyHookLeaveTheListBeingWalked)
{
    object_add_destroy_hook_for(probe_child_type, typed_hook_nesting);
    object_header *outer = &probe(nullptr, probe_child_type)->header;
    typed_hook_victim = &probe(nullptr, probe_child_type)->header;
    outer->name = atom_intern_name("outer");
    typed_hook_victim->name = atom_intern_name("victim");
    for (object_header *o : {outer, typed_hook_victim})
        made.erase(std::remove(made.begin(), made.end(), o), made.end());
    typed_hook_calls.clear();
    object_destroy(outer);
    // Keeps only the records of the two hooks this test follows, since any other typed hook still
    // registered would write to the same vector.
    std::erase_if(typed_hook_calls,
                  [](const std::string &c) { return !c.starts_with("nesting:") && !c.starts_with("late:"); });
    // The outer object runs its nesting hook, which destroys the victim, and the victim runs
    // nesting and then late. There is no "late:outer", because that hook was added after the outer
    // destroy had begun.
    EXPECT_EQ(typed_hook_calls, (std::vector<std::string>{"nesting:outer", "nesting:victim", "late:victim"}));
}

TEST_F(Objects, HeldReleasesKeepMemoryUntilLetGo)
{
    object_header *root = node("root");
    object_header *x = node("x", root);
    object_hold_releases();
    // Holds are counted. With two open, the first release brings the count to 1 and memory stays
    // put, and the second brings it to 0.
    object_hold_releases();
    object_destroy(x);
    EXPECT_FALSE(object_is_live(x));
    EXPECT_EQ(root->children, nullptr);
    EXPECT_EQ(x->parent, nullptr); // still readable, already unlinked
    EXPECT_EQ(name_of(x), "x");
    object_release_held();
    EXPECT_EQ(x->type_id, probe_type); // the inner release lets nothing go
    object_release_held();
    object_release_held(); // unbalanced: ignored
    made.erase(std::find(made.begin(), made.end(), x));
    object_free(x); // released already: nothing happens
}

// A string property's field owns a reference: it goes when the destroyed
// object's memory goes back, not before (the released object's fields stay
// readable while script code may still name it), for the class's own
// properties and those it inherits.
TEST_F(Objects, DestroyedObjectsReleaseTheirStringProperties)
{
    // The text property belongs to probe, so the first round covers a class's own string and the
    // second one inherited by probe_child.
    for (int32_t type : {probe_type, probe_child_type}) {
        SCOPED_TRACE(type);
        probe_object *p = probe("worded", type);
        wstring *text = wstring_from_utf8("words");
        vm_string_ref(text); // ours
        // The count is now 2, one for this test and one for the field. The test's own reference
        // keeps the string readable after the object is gone, which makes the count checks below
        // valid.
        vm_string_ref(text); // the field's
        p->text = text;
        made.erase(std::find(made.begin(), made.end(), &p->header));
        object_hold_releases();
        object_destroy(&p->header);
        // Asking for pending releases has no effect on memory under a hold, so the field still
        // owns its reference and the count remains 2.
        object_release_pending();
        EXPECT_EQ(text->refcount, 2) << "released while the object's memory was held";
        EXPECT_EQ(p->text, text);
        object_release_held();
        object_release_pending();
        // The field's reference went together with the object's memory, leaving the test's own.
        // The unref below gives up that last one.
        EXPECT_EQ(text->refcount, 1);
        vm_string_unref(text);
    }
}

TEST_F(Objects, DestroyFromReleasesAllDescendants)
{
    object_header *root = node("root"), *a = node("a", root), *a1 = node("a1", a), *b = node("b", root);
    vm_push_object(root);
    call("destroy_from");
    EXPECT_EQ(root->children, nullptr);
    // destroy_from works on what lies below its receiver. The receiver itself stays, with a null
    // child list.
    EXPECT_TRUE(object_is_live(root));
    for (object_header *o : {a, a1, b}) {
        EXPECT_FALSE(object_is_live(o));
        made.erase(std::find(made.begin(), made.end(), o));
    }

    // A deep chain goes without recursion.
    object_header *top = object_create(TYPE_OBJECT), *at = top;
    // A chain 20000 objects deep would need as many nested calls in a recursive walk and could
    // overflow the native stack. Both counting and destroying are tried on it.
    for (int i = 0; i < 20000; i++) {
        object_header *next = object_create(TYPE_OBJECT);
        object_add_child(at, next);
        at = next;
    }
    vm_push_object(top);
    call("descendants_count");
    EXPECT_EQ(vm_pop_int32(), 20000);
    object_destroy_children(top);
    EXPECT_FALSE(object_is_live(at));
    object_destroy(top);
}

// Destroying the objects below one, on paths short and long: a children
// list that loops back to an object on the path (made by hand) is cut, and
// a kept object stays, without its parent.
TEST_F(Objects, DestroyingChildrenCutsLoopsAndSparesKeptObjects)
{
    for (int depth : {3, 40}) {
        object_header *root = object_create(TYPE_OBJECT), *at = root;
        std::vector<object_header *> chain;
        for (int i = 0; i < depth; i++) {
            object_header *next = object_create(TYPE_OBJECT);
            object_add_child(at, next);
            chain.push_back(next);
            at = next;
        }
        // For depth 3 the last object lists chain[1] as its child, for depth 40 chain[20].
        // Appending to the list directly is needed because object_add_child refuses ancestors.
        list_append(&at->children, chain[size_t(depth / 2)]); // back to an ancestor
        object_header *kept = object_create(TYPE_OBJECT);
        object_add_child(chain[size_t(depth / 2)], kept);
        // A kept object refuses to be destroyed and logs that instead, which is why stderr is
        // captured around the next call.
        object_keep(kept);
        EXPECT_TRUE(object_is_kept(kept)) << depth;
        EXPECT_FALSE(object_is_kept(root)) << depth;
        testing::internal::CaptureStderr();
        object_destroy_children(root);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("cannot be destroyed"), std::string::npos) << depth << ": " << log;
        EXPECT_TRUE(object_is_live(root)) << depth;
        EXPECT_EQ(root->children, nullptr) << depth;
        for (object_header *o : chain) EXPECT_FALSE(object_is_live(o)) << depth;
        EXPECT_TRUE(object_is_live(kept)) << depth;
        // The parent of the kept object is destroyed, so the link to it must be cleared, or the
        // survivor would point at released memory.
        EXPECT_EQ(kept->parent, nullptr) << depth;
        object_destroy(root);
    }
}

TEST_F(Objects, DestroyClearsTheReferencesOtherObjectsHold)
{
    probe_object *holder = probe("holder");
    object_header *x = node("x");
    // Stored as an integer, the form array slots use, so the number can still be compared after
    // the object itself is gone.
    uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(x));
    holder->link = x;
    array_object *objects = array_new(TYPE_OBJECT, 1);
    *array_at_index(objects->table, 0) = address;
    *array_at_key(objects->table, wstring_from_utf8("k")) = address;
    *array_at_index(objects->table, 1) = uint64_t(reinterpret_cast<uintptr_t>(&holder->header));
    // The element type decides what counts as a reference. Clearing by bit pattern alone would
    // destroy a number that happens to equal an address.
    array_object *numbers = array_new(TYPE_INT64, 1); // the same bits, but no reference
    *array_at_index(numbers->table, 0) = address;
    array_object *rows = array_new(TYPE_OBJECT, 2);
    // Creates row 3 of the two-dimensional array, so the reference sits in a nested array and the
    // clearing has to reach it there too.
    auto *row = static_cast<array_object *>(
        array_slot_by_index(&rows->header, 3, ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED));
    *array_at_index(row->table, 0) = address;

    object_destroy(x);
    made.erase(std::find(made.begin(), made.end(), x));
    EXPECT_EQ(holder->link, x); // set aside: still no other object's memory
    // Destroying sets the block aside, and references are cleared when it is given back. Until
    // then they still hold the old address, so a live check is needed before following one.
    object_release_pending();
    EXPECT_EQ(holder->link, nullptr);
    EXPECT_EQ(*array_get_index(objects->table, 0), 0u);
    EXPECT_EQ(*array_get_key(objects->table, wstring_from_utf8("k")), 0u);
    EXPECT_EQ(*array_get_index(objects->table, 1), uint64_t(reinterpret_cast<uintptr_t>(&holder->header)));
    EXPECT_EQ(*array_get_index(numbers->table, 0), address);
    EXPECT_EQ(*array_get_index(row->table, 0), 0u);

    // A whole subtree at once: references into it from outside are cleared.
    object_header *root = node("root"), *a = node("a", root), *a1 = node("a1", a);
    // Refers to the deepest object, while the array refers to the middle one, so both levels of
    // the destroyed subtree must be found from outside.
    holder->link = a1;
    *array_at_index(objects->table, 2) = uint64_t(reinterpret_cast<uintptr_t>(a));
    object_destroy_children(root);
    for (object_header *o : {a, a1}) made.erase(std::find(made.begin(), made.end(), o));
    object_release_pending();
    EXPECT_EQ(holder->link, nullptr);
    EXPECT_EQ(*array_get_index(objects->table, 2), 0u);

    // Without being asked: a batch of releases clears them too.
    object_header *y = node("y");
    holder->link = y;
    object_destroy(y);
    made.erase(std::find(made.begin(), made.end(), y));
    // Creates and destroys unrelated objects until the engine clears references by itself. The
    // limit of 1000 ends the loop if that does not happen, and the check after it then reports the
    // failure.
    for (int i = 0; i < 1000 && holder->link; i++) object_destroy(object_create(TYPE_OBJECT));
    EXPECT_EQ(holder->link, nullptr);
    // These arrays were made directly and are not in made, so they have to be destroyed here.
    for (array_object *array : {objects, numbers, rows}) array_destroy(array);
}

TEST_F(Objects, MethodsTreatAReleasedObjectAsNoObject)
{
    object_header *root = node("root");
    object_header *gone = node("gone", root);
    object_destroy(gone);
    made.erase(std::find(made.begin(), made.end(), gone));
    struct released_case {
        const char *method;
        bool gone_first; // the released object is the receiver, else the argument
    };
    // The receiver is pushed first and the argument second. The cases cover a released object on
    // either side, and after each call root must still have no children.
    const released_case cases[] = {{"add", false}, {"set_parent", true}, {"add", true}, {"remove", false}};
    for (const released_case &c : cases) {
        vm_push_object(c.gone_first ? gone : root);
        vm_push_object(c.gone_first ? root : gone);
        call(c.method);
        EXPECT_EQ(root->children, nullptr) << c.method;
    }
    vm_push_object(gone);
    push_text("late");
    call("rename");
    vm_push_object(gone);
    call("unique_name");
    vm_push_object(gone);
    call("is_undef");
    // The value is 0 for a released object, the same as for null, and nonzero for a live one.
    EXPECT_EQ(vm_pop_uint32(), 0u);
    vm_push_object(gone);
    call("grab_focus");
    EXPECT_EQ(object_focus(), nullptr);
    // Once the set-aside memory goes back to its pool, new objects are sound.
    object_release_pending();
    // Had one of the calls above written into the released block, the pool might now hand out a
    // damaged or doubled block. Two new objects with different addresses and correct headers show
    // that it does not.
    probe_object *p1 = probe("p1"), *p2 = probe("p2");
    EXPECT_NE(p1, p2);
    EXPECT_EQ(p1->header.type_id, probe_type);
    EXPECT_EQ(p2->header.type_id, probe_type);
    EXPECT_EQ(name_of(&p2->header), "p2");
}

TEST_F(Objects, OnlyTheStartOfALiveObjectCountsAsLive)
{
    // Enough objects of two sizes, made in turns, to fill several regions of
    // each size; every one stays live and apart from the others.
    std::vector<object_header *> small, large;
    for (int i = 0; i < 40000; i++) {
        small.push_back(object_create(TYPE_OBJECT));
        large.push_back(&probe("large")->header);
        // probe() has added the object to made. It is taken out again because this test destroys
        // its 80000 objects itself.
        made.pop_back();
    }
    std::vector<object_header *> all(small);
    all.insert(all.end(), large.begin(), large.end());
    std::sort(all.begin(), all.end());
    // After sorting, two objects with the same address would be neighbours, so this one pass finds
    // any block that was handed out twice.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    // ASSERT stops at the first dead object, which avoids tens of thousands of equal failure
    // messages.
    for (object_header *o : all) ASSERT_TRUE(object_is_live(o));
    EXPECT_EQ(small.back()->type_id, TYPE_OBJECT);
    EXPECT_EQ(large.back()->type_id, probe_type);

    int32_t on_stack = 0;
    std::vector<uint8_t> on_heap(64);
    struct address_case {
        const char *what;
        const void *address;
    };
    const address_case cases[] = {
        {"inside an object", reinterpret_cast<const uint8_t *>(large[7]) + 8},
        {"just before an object", reinterpret_cast<const uint8_t *>(small[9]) - 8},
        {"a stack variable", &on_stack},
        {"other heap memory", on_heap.data()},
        {"no address", nullptr},
    };
    for (const address_case &c : cases) {
        EXPECT_FALSE(object_is_live(static_cast<const object_header *>(c.address))) << c.what;
        // The same bad addresses are passed to object_free, which has to recognise them without
        // reading an object there, since some are not object memory at all.
        object_free(static_cast<object_header *>(const_cast<void *>(c.address))); // left alone
    }

    // Released, they are no longer live; their memory serves new objects
    // only once it went back, and then each block serves one object.
    for (object_header *o : large) object_destroy(o);
    for (object_header *o : small) object_destroy(o);
    for (object_header *o : all) ASSERT_FALSE(object_is_live(o));
    object_release_pending();
    std::vector<object_header *> again;
    // 1000 is far below the 40000 plain objects just given back, so these creations can be served
    // from returned blocks, and the binary search below can demand that.
    for (int i = 0; i < 1000; i++) again.push_back(object_create(TYPE_OBJECT));
    std::sort(again.begin(), again.end());
    EXPECT_EQ(std::adjacent_find(again.begin(), again.end()), again.end());
    for (object_header *o : again) {
        EXPECT_TRUE(std::binary_search(all.begin(), all.end(), o)); // reused, not new memory
        EXPECT_EQ(o->parent, nullptr);
        EXPECT_EQ(o->children, nullptr);
        object_destroy(o);
    }
}

TEST_F(Objects, CreationWithoutMemoryAnswersNull)
{
    // No region may be added: once the blocks at hand are used up, every
    // kind of creation answers null and what exists stays sound.
    object_release_pending();
    // Made before the limit is set, because the later checks need an existing array whose rows
    // cannot be created.
    array_object *rows = array_new(TYPE_INT32, 2);
    // The limit equals what is in use now. No new region can be added, but free blocks inside the
    // present regions still serve, so creation fails only once those are used up.
    object_set_memory_limit(object_memory_in_use());
    std::vector<object_header *> kept;
    struct kind_case {
        const char *what;
        int32_t type;
    };
    const kind_case kinds[] = {
        {"object", TYPE_OBJECT},
        {"built-in with array property", probe_type},
        {"script class", script_leaf->type_id},
        {"array", type_make_array(TYPE_INT32, 1)},
    };
    for (const kind_case &k : kinds) {
        object_header *o = nullptr;
        int32_t made_now = 0;
        // The counter only keeps the loop from running forever if the limit had no effect.
        // Normally the loop ends because object_create answers null.
        while ((o = object_create(k.type)) && made_now < 1000000) {
            kept.push_back(o);
            made_now++;
        }
        EXPECT_EQ(o, nullptr) << k.what;
        // A second attempt must fail in the same way, which shows that the first failure did not
        // leave a half-made object behind as a usable block.
        EXPECT_EQ(object_create(k.type), nullptr) << k.what;
    }
    // A row that cannot be made reads and writes as the zero slot.
    EXPECT_EQ(array_slot_by_index(&rows->header, 5, ARRAY_SLOT_CREATE | ARRAY_SLOT_NESTED),
              array_zero_slot());
    EXPECT_EQ(array_slot_by_index(&rows->header, 5, ARRAY_SLOT_NESTED), array_zero_slot());
    // Methods whose results are new ARRAYs answer no ARRAY.
    for (const char *method : {"children", "descendants", "constants"}) {
        vm_push_object(kept.front());
        call(method);
        // A null object is still pushed as the result, so the caller's pop stays balanced even
        // when the method could not make its array.
        EXPECT_EQ(vm_pop_object(), nullptr) << method;
    }
    // Zero removes the limit. It must be lifted before the test ends, as the setting is global and
    // would make creation fail in later tests.
    object_set_memory_limit(0);
    // Memory back: creation works again, and the objects made before are whole.
    object_header *after = object_create(TYPE_OBJECT);
    ASSERT_NE(after, nullptr);
    EXPECT_TRUE(object_is_live(after));
    for (object_header *o : kept) ASSERT_TRUE(object_is_live(o));
    for (object_header *o : kept) object_destroy(o);
    object_destroy(after);
    array_destroy(rows);
}

TEST_F(Objects, CreationAndMovesWithoutListMemoryChangeNothing)
{
    // No list memory may be added: once the instance tables cannot grow, a
    // new script object answers null and is in no list, and once the nodes
    // at hand are used up a move leaves the child where it was.
    object_header *home = node("home");
    object_header *moved = node("moved", home);
    object_header *elsewhere = node("elsewhere");
    std::vector<object_header *> kept;
    // Freezes list memory at its present size. Instance tables and child lists draw on it, while
    // object memory itself stays free to grow, so the failures below come from lists.
    list_set_memory_limit(list_memory_in_use());
    object_header *o = nullptr;
    while ((o = object_create(script_leaf->type_id)) && kept.size() < 1000000) kept.push_back(o);
    EXPECT_EQ(o, nullptr);
    item_table *probes = find_class(probe_child_type)->instances;
    for (item_table *table : {script_leaf->instances, script_base->instances, probes}) {
        std::vector<object_header *> listed_now;
        item_table_each(table, [&](void *item) { listed_now.push_back(static_cast<object_header *>(item)); });
        // Equality with kept covers two things: the successful objects are in all three tables in
        // creation order, and the failed one was taken out of any table it had already joined.
        EXPECT_EQ(listed_now, kept); // each made one, in order, and no other
    }
    pooled_list filler = nullptr;
    // Appends until no node is left, so that the moves below cannot get one. The loop ends through
    // the failing append and needs no body.
    while (list_append(&filler, home)) {
    }
    // The first round asks for a real move and the second adds the child to the parent it already
    // has. Neither may change anything, so moved must never be left without a parent.
    for (object_header *who : {elsewhere, home}) {
        vm_push_object(who);
        vm_push_object(moved);
        call("add");
    }
    EXPECT_FALSE(object_add_child(elsewhere, moved));
    EXPECT_FALSE(object_set_parent(moved, elsewhere));
    EXPECT_EQ(moved->parent, home);
    EXPECT_EQ(names(home->children), (std::vector<std::string>{"moved"}));
    EXPECT_EQ(elsewhere->children, nullptr);

    list_set_memory_limit(0);
    // Gives the nodes back. The filler refers to home without owning it, so no object is destroyed
    // by this.
    list_clear(&filler);
    EXPECT_TRUE(object_add_child(elsewhere, moved));
    EXPECT_EQ(moved->parent, elsewhere);
    EXPECT_EQ(home->children, nullptr);
    o = object_create(script_leaf->type_id);
    ASSERT_NE(o, nullptr);
    EXPECT_TRUE(listed(script_leaf->instances, o));
    kept.push_back(o);
    for (object_header *k : kept) object_destroy(k);
    EXPECT_EQ(script_leaf->instances, nullptr);
}

TEST_F(Objects, ListsOfObjectsWithoutTableMemoryAreNotMade)
{
    // More children than a first table holds: with tables unable to grow,
    // the methods that list them answer no ARRAY.
    object_header *parent = node("parent");
    for (int32_t i = 0; i < 2 * ARRAY_INITIAL_CAPACITY; i++) node("child", parent);
    // Allows exactly one table of the initial capacity. The result array can be created, but it
    // would have to grow for twice as many children, and that growth fails.
    array_set_allocation_limit(size_t(ARRAY_INITIAL_CAPACITY) * sizeof(array_slot));
    for (const char *method : {"children", "descendants"}) {
        vm_push_object(parent);
        call(method);
        EXPECT_EQ(vm_pop_object(), nullptr) << method;
    }
    array_set_allocation_limit(0);
    vm_push_object(parent);
    call("children");
    object_header *all = vm_pop_object();
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(reinterpret_cast<array_object *>(all)->table->count, 2 * ARRAY_INITIAL_CAPACITY);
    // The array holds references to the children and does not own them. It is not in made, so it
    // is destroyed here.
    object_destroy(all);
}

TEST_F(Objects, UniqueNameTakesTheFirstFreeSuffix)
{
    object_header *parent = node("parent");
    node("probe1", parent);
    node("probe2", parent);
    // Unnamed, so the new name can only come from the class name plus a number. probe1 and probe2
    // are taken by its siblings, which leaves probe3.
    object_header *third = node(nullptr, parent);
    vm_push_object(third);
    call("unique_name");
    EXPECT_EQ(name_of(third), "probe3");
    object_header *alone = node("x");
    vm_push_object(alone);
    call("unique_name");
    // Without a parent there are no siblings to avoid, so counting starts at 1. The old name "x"
    // plays no part and is replaced.
    EXPECT_EQ(name_of(alone), "probe1");
}

TEST_F(Objects, PlayAndStopReachEveryObjectInOrder)
{
    object_header *root = node("root");
    object_header *leaf = &probe("leaf", script_leaf->type_id)->header;
    object_add_child(root, leaf);
    node("leaf_child", leaf);
    node("b", root);
    // Creating the scripted object has already recorded its initializers, so the list is emptied
    // before the calls under test.
    events.clear();
    vm_push_object(root);
    call("play");
    // play goes over the whole tree twice, parents before children: first rewind for all objects,
    // then play. On the scripted leaf the native comes first and its handler second, and the
    // handler with a result leaves no second entry.
    EXPECT_EQ(events, (std::vector<std::string>{"rewind root", "rewind leaf", "rewind leaf_child", "rewind b",
                                                "play root", "play leaf", "handler play leaf",
                                                "play leaf_child", "play b"}));
    events.clear();
    // Starts at leaf and not at root, so the missing "stop root" and "stop b" show that the walk
    // stays below its receiver.
    vm_push_object(leaf);
    call("stop");
    EXPECT_EQ(events, (std::vector<std::string>{"stop leaf", "stop leaf_child"}));
    // Objects of class object alone have no play of their own: nothing runs.
    events.clear();
    object_header *plain = object_create(TYPE_OBJECT);
    made.push_back(plain);
    object_invoke_recursive(plain, atom_intern_name("play"));
    EXPECT_TRUE(events.empty());
}

// One call of the load hook. The source is copied, because the string belongs to the native and
// may be gone when the test looks at the record.
struct load_call {
    object_header *object;
    std::string source;
    bool is_text;
    symbol_record *target;
};
std::vector<load_call> loads;

bool record_load(object_header *object, const wstring *source, bool is_text, symbol_record *target)
{
    loads.push_back({object, wstring_to_utf8(source), is_text, target});
    return true;
}

object_header *load_to_value(const symbol_record *s)
{
    object_header *o;
    // Finds the variable at its offset in static area 1. This fits only symbols whose base is
    // SYMBOL_BASE_STATIC_1, which the test checks before it calls this function.
    memcpy(&o, reinterpret_cast<void *>(uintptr_t(vm_static_area(1) + uint64_t(s->offset))), sizeof o);
    return o;
}

TEST_F(Objects, LoadToHandsTheObjectToTheCompiler)
{
    object_header *o = node("target");
    object_header *v = object_create(visual_type);
    made.push_back(v);
    loads.clear();

    vm_push_object(o);
    push_text("scene.t");
    call("load_to"); // no compiler yet: only the variable is set
    EXPECT_TRUE(loads.empty());
    symbol_record *s = find_variable(atom_intern_name("LOAD_TO"));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->base, SYMBOL_BASE_STATIC_1);
    EXPECT_EQ(load_to_value(s), o);

    object_set_load_hook(record_load);
    vm_push_object(o);
    push_text("scene.t");
    call("load_to");
    vm_push_object(v);
    push_text("instance object a\nend\n");
    call("load_as_string_to");
    // Removed before the assertions, so that a failing ASSERT, which leaves the test at once,
    // cannot leave the hook installed for others.
    object_set_load_hook(nullptr);

    ASSERT_EQ(loads.size(), 2u);
    EXPECT_EQ(loads[0].object, o);
    EXPECT_EQ(loads[0].source, "scene.t");
    EXPECT_FALSE(loads[0].is_text);
    EXPECT_EQ(loads[0].target, s);
    EXPECT_EQ(loads[1].object, v);
    EXPECT_TRUE(loads[1].is_text);
    EXPECT_EQ(loads[1].target, s); // the same variable, now of the new object's type
    // The LOAD_TO variable is reused by the next load, and its type follows the object. Its record
    // therefore describes the latest call only and should not be kept across loads.
    EXPECT_EQ(s->type, visual_type);
    EXPECT_EQ(load_to_value(s), v);
}

struct writer_log {
    std::vector<std::string> calls;
    // The string writer_string hands out. The test creates and frees it, so the writer callback
    // gives away no ownership.
    wstring *text = nullptr;
} writes;

void writer_save(object_header *o, const wstring *file)
{
    writes.calls.push_back("save " + name_of(o) + " " + wstring_to_utf8(file));
}
wstring *writer_string(object_header *o)
{
    writes.calls.push_back("string " + name_of(o));
    return writes.text;
}
void writer_package(object_header *o, const wstring *file)
{
    writes.calls.push_back("package " + name_of(o) + " " + wstring_to_utf8(file));
}

TEST_F(Objects, SourceMethodsGoToTheWriter)
{
    object_header *o = node("tree");
    // A local object whose address is installed as the writer. It must be uninstalled before the
    // function ends, or the engine would keep a pointer to a dead stack object.
    const object_source_writer writer = {writer_save, writer_string, writer_package};
    object_set_source_writer(&writer);
    writes = writer_log{};
    writes.text = wstring_from_utf8("instance object tree\r\nend\r\n");
    // The test holds one reference. Taking and dropping one in pop_text goes from 1 to 2 and back
    // to 1, so the string is still there for the wstring_free at the end.
    writes.text->refcount = 1;
    vm_push_object(o);
    push_text("out.t");
    call("save_from");
    vm_push_object(o);
    call("save_as_string_from");
    EXPECT_EQ(pop_text(), "instance object tree\r\nend\r\n");
    vm_push_object(o);
    push_text("out.tsm");
    call("package_from");
    object_set_source_writer(nullptr);
    EXPECT_EQ(writes.calls,
              (std::vector<std::string>{"save tree out.t", "string tree", "package tree out.tsm"}));
    wstring_free(writes.text);
}

TEST_F(Objects, PropertiesAndConstantsAsVariants)
{
    auto *p = reinterpret_cast<probe_child_object *>(probe("p", probe_child_type));
    object_header *parent = node("parent");
    object_add_child(parent, &p->base.header);
    p->base.text = wstring_from_utf8("hi");
    // Counts the field as the one owner. The variant made by properties adds its own reference,
    // which is why 2 is expected after the call.
    p->base.text->refcount = 1;
    p->base.i64 = -5;

    vm_push_object(&p->base.header);
    call("properties");
    auto *props = reinterpret_cast<array_object *>(vm_pop_object());
    ASSERT_NE(props, nullptr);
    auto variant_at = [](array_object *a, const char *name) {
        // The key string is needed for the lookup alone and is freed straight away. A missing key
        // gives null, so the same helper can check that a property is absent.
        wstring *k = wstring_from_utf8(name);
        uint64_t *slot = array_get_key(a->table, k);
        wstring_free(k);
        return slot ? reinterpret_cast<variant_record *>(uintptr_t(*slot)) : nullptr;
    };
    struct property_case {
        const char *name;
        // Holds a basic kind for plain values and a full type id for object and array properties,
        // so the expected entry for parent is probe_type and not a general object kind.
        int32_t kind;
        // The raw bits in 64-bit form. Narrow values are not widened with their sign: -3 in i8 is
        // 0xFD, while -5 in i64 fills all 64 bits. A real32 is its 32-bit pattern, not a number
        // converted to real64.
        uint64_t payload;
    };
    const property_case cases[] = {
        {"level", KIND_INT32, 7},
        {"i64", KIND_INT64, uint64_t(-5)},
        {"i8", KIND_INT8, 0xFD},
        {"r32", KIND_REAL32, std::bit_cast<uint32_t>(1.5f)},
        {"flag", KIND_UINT8, 1},
        {"tint", KIND_UINT32, 0xFF8000FFu},
        {"text", KIND_STRING, uint64_t(uintptr_t(p->base.text))},
        {"parent", probe_type, uint64_t(uintptr_t(parent))},
        {"link", TYPE_OBJECT, 0},
        {"items", type_make_array(TYPE_INT32, 1), 0},
    };
    for (const property_case &c : cases) {
        variant_record *r = variant_at(props, c.name);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(r->kind, c.kind) << c.name;
        EXPECT_EQ(r->payload, c.payload) << c.name;
    }
    // Ten cases plus the three properties not listed make 13 entries. An extra or doubled property
    // would show here even if all single checks passed.
    EXPECT_EQ(props->table->count, int32_t(std::size(cases)) + 3); // i16, i32, r64 besides
    EXPECT_EQ(p->base.text->refcount, 2);

    // The same array, emptied and filled again.
    vm_push_object(node("other"));
    call("properties");
    // The result of properties is one shared array. A caller that needs the values after the next
    // call has to copy them, and this test accordingly reads all entries of p before asking about
    // another object.
    EXPECT_EQ(reinterpret_cast<array_object *>(vm_pop_object()), props);
    EXPECT_EQ(variant_at(props, "level"), nullptr);
    EXPECT_EQ(variant_at(props, "i32")->payload, 42u);

    vm_push_object(&p->base.header);
    call("constants");
    auto *constants = reinterpret_cast<array_object *>(vm_pop_object());
    // Unlike the shared properties array, this one is new for the call, so the test has to free
    // it.
    made.push_back(&constants->header);
    // X is registered on two levels but appears once, beside Y, so two entries are expected and
    // not three.
    EXPECT_EQ(constants->table->count, 2);
    EXPECT_EQ(variant_at(constants, "X")->payload, 2u); // the ancestor's value wins
    EXPECT_EQ(variant_at(constants, "X")->kind, KIND_INT32);
    EXPECT_EQ(variant_at(constants, "Y")->kind, KIND_REAL64);
    EXPECT_EQ(variant_at(constants, "Y")->payload, std::bit_cast<uint64_t>(0.5));
}

TEST_F(Objects, SharedResultStringsAreReplacedWhenKept)
{
    object_header *o = node("first");
    vm_push_object(o);
    call("nameof");
    wstring *one = vm_pop_string().take();
    vm_push_object(o);
    call("nameof");
    // The result string is reused while nobody holds a reference. A pointer taken from the stack
    // without vm_string_ref may thus change its text at the next call.
    EXPECT_EQ(vm_pop_string().take(), one); // nobody kept it: reused
    vm_string_ref(one);                     // a caller keeps this one
    o->name = atom_intern_name("second");
    vm_push_object(o);
    call("nameof");
    wstring *two = vm_pop_string().take();
    EXPECT_NE(two, one);
    // The kept string must still read "first". If the method had written the new name into it, the
    // caller's text would have changed behind its back.
    EXPECT_STREQ(wstring_to_utf8(one), "first");
    EXPECT_STREQ(wstring_to_utf8(two), "second");
    vm_string_unref(one); // the caller lets go: the last reference
}

// Every method of `object`, plus the global `focus`, through the stack.
TEST_F(Objects, EveryMethodThroughTheStack)
{
    // The tree built for each case has root with the children a, b and c in this order, and a1
    // below a. The expected orders and counts in the table all refer to it.
    struct tree {
        object_header *root, *a, *b, *c, *a1;
    };
    struct method_case {
        const char *method;
        // Puts the receiver and then the arguments on the stack. Its partner check has to pop
        // every result, because the loop compares the stack pointer afterwards.
        std::function<void(tree &)> push;
        std::function<void(tree &)> check;
    };
    // Takes a pointer to a member and not an object, since the table is built before any tree
    // exists. The object is looked up in the tree of the running case.
    auto self = [](object_header *tree::*which) { return [which](tree &t) { vm_push_object(t.*which); }; };
    auto popped = [](object_header *tree::*which) {
        return [which](tree &t) { EXPECT_EQ(vm_pop_object(), t.*which); };
    };
    const method_case cases[] = {
        {"children", self(&tree::root),
         [this](tree &t) {
             object_header *a = vm_pop_object();
             made.push_back(a);
             // Only the direct children, in list order. The descendants case gives a, a1, b, c
             // instead, with the subtree of a child placed before its next sibling.
             EXPECT_EQ(element_names(a), (std::vector<std::string>{"a", "b", "c"}));
         }},
        {"children_count", self(&tree::root), [](tree &) { EXPECT_EQ(vm_pop_int32(), 3); }},
        {"constants", self(&tree::a),
         [this](tree &) {
             auto *a = reinterpret_cast<array_object *>(vm_pop_object());
             made.push_back(&a->header);
             EXPECT_EQ(a->table->count, 1);
         }},
        {"descendants", self(&tree::root),
         [this](tree &) {
             object_header *a = vm_pop_object();
             made.push_back(a);
             EXPECT_EQ(element_names(a), (std::vector<std::string>{"a", "a1", "b", "c"}));
         }},
        {"descendants_count", self(&tree::root), [](tree &) { EXPECT_EQ(vm_pop_int32(), 4); }},
        {"destroy", self(&tree::a),
         [](tree &t) {
             EXPECT_FALSE(object_is_live(t.a));
             EXPECT_EQ(names(t.root->children), (std::vector<std::string>{"b", "c"}));
             // destroy takes just its receiver, so a1 lives on without a parent. In the
             // destroy_from case the same a1 is expected dead.
             EXPECT_EQ(t.a1->parent, nullptr);
         }},
        {"destroy_from", self(&tree::root),
         [](tree &t) {
             EXPECT_EQ(t.root->children, nullptr);
             EXPECT_FALSE(object_is_live(t.a1));
         }},
        {"is_undef", self(&tree::b), [](tree &) { EXPECT_NE(vm_pop_uint32(), 0u); }},
        {"methods", self(&tree::b), [](tree &) { EXPECT_EQ(pop_text(), ""); }},
        {"nameof", self(&tree::b), [](tree &) { EXPECT_EQ(pop_text(), "b"); }},
        {"properties", self(&tree::b),
         [](tree &) { EXPECT_GT(reinterpret_cast<array_object *>(vm_pop_object())->table->count, 0); }},
        {"sizeof", self(&tree::b),
         [](tree &) { EXPECT_EQ(vm_pop_uint32(), uint32_t(sizeof(probe_object))); }},
        {"typeof", self(&tree::b), [](tree &) { EXPECT_EQ(pop_text(), "probe"); }},
        {"add",
         [](tree &t) {
             vm_push_object(t.b);
             vm_push_object(t.a1);
         },
         [](tree &t) {
             EXPECT_EQ(t.a1->parent, t.b);
             EXPECT_EQ(t.a->children, nullptr);
         }},
        {"set_parent",
         [](tree &t) {
             // Here the receiver is the child and the argument the new parent, the other way round
             // from add. c moves from root to a1, so root keeps a and b.
             vm_push_object(t.c);
             vm_push_object(t.a1);
         },
         [](tree &t) {
             EXPECT_EQ(t.c->parent, t.a1);
             EXPECT_EQ(names(t.root->children), (std::vector<std::string>{"a", "b"}));
         }},
        {"remove",
         [](tree &t) {
             vm_push_object(t.root);
             vm_push_object(t.b);
         },
         [](tree &t) {
             EXPECT_EQ(t.b->parent, nullptr);
             EXPECT_EQ(names(t.root->children), (std::vector<std::string>{"a", "c"}));
         }},
        {"remove_all", self(&tree::root),
         [](tree &t) {
             EXPECT_EQ(t.root->children, nullptr);
             EXPECT_EQ(t.a->parent, nullptr);
             EXPECT_TRUE(object_is_live(t.c));
             // remove_all unlinks the direct children without destroying them and does not reach
             // further down, so a1 remains below a.
             EXPECT_EQ(t.a1->parent, t.a);
         }},
        {"clone", self(&tree::a),
         [this](tree &t) {
             object_header *copy = vm_pop_object();
             made.push_back(copy);
             EXPECT_EQ(name_of(copy), "a");
             EXPECT_EQ(copy->children, nullptr);
         }},
        {"clone_from", self(&tree::a),
         [this](tree &t) {
             object_header *copy = vm_pop_object();
             made.push_back(copy);
             ASSERT_NE(copy->children, nullptr);
             // The cloned child is an object of its own that is not freed with its parent, so it
             // needs its own entry for the clean-up.
             made.push_back(static_cast<object_header *>(copy->children->first->item));
             EXPECT_EQ(names(copy->children), std::vector<std::string>{"a1"});
         }},
        {"render_from", self(&tree::c), [](tree &t) { EXPECT_EQ(object_render_root(), t.c); }},
        {"print_from",
         [](tree &t) {
             vm_push_object(t.c);
             vm_push_real32(1);
             vm_push_real32(2);
         },
         [](tree &) {}},
        {"save_from",
         [](tree &t) {
             // No source writer is installed here, so the case shows that the method still takes
             // both arguments off the stack and does nothing more.
             vm_push_object(t.c);
             push_text("nowhere.t");
         },
         [](tree &) {}},
        {"save_as_string_from", self(&tree::c), [](tree &) { EXPECT_EQ(pop_text(), ""); }},
        {"package_from",
         [](tree &t) {
             vm_push_object(t.c);
             push_text("nowhere.tsm");
         },
         [](tree &) {}},
        {"load_to",
         [](tree &t) {
             vm_push_object(t.c);
             push_text("nowhere.t");
         },
         [](tree &) {}},
        {"load_as_string_to",
         [](tree &t) {
             vm_push_object(t.c);
             push_text("end");
         },
         [](tree &) {}},
        {"rename",
         [](tree &t) {
             vm_push_object(t.c);
             push_text("renamed");
         },
         [](tree &t) { EXPECT_EQ(name_of(t.c), "renamed"); }},
        {"unique_name", self(&tree::c), [](tree &t) { EXPECT_EQ(name_of(t.c), "probe1"); }},
        {"self", self(&tree::c), popped(&tree::c)},
        {"grab_focus", self(&tree::b), [](tree &t) { EXPECT_EQ(object_focus(), t.b); }},
        {"play", self(&tree::a),
         [](tree &) {
             EXPECT_EQ(events, (std::vector<std::string>{"rewind a", "rewind a1", "play a", "play a1"}));
         }},
        {"stop", self(&tree::root),
         [](tree &) {
             EXPECT_EQ(events,
                       (std::vector<std::string>{"stop root", "stop a", "stop a1", "stop b", "stop c"}));
         }},
        {"child_first", self(&tree::root), popped(&tree::a)},
        {"sibling_first", self(&tree::c), popped(&tree::a)},
        {"sibling_last", self(&tree::a), popped(&tree::c)},
        {"sibling_next", self(&tree::a), popped(&tree::b)},
        {"sibling_previous", self(&tree::b), popped(&tree::a)},
    };
    // Checked with ASSERT before the loop below, because that loop indexes both tables with the
    // same number.
    ASSERT_EQ(std::size(cases), std::size(object_methods));
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_STREQ(cases[i].method, object_methods[i]);
        EXPECT_NE(own_method(object_methods[i]), nullptr) << object_methods[i];
    }

    for (const method_case &c : cases) {
        // A new tree for each case, since many methods change or destroy parts of it. Trees of
        // earlier cases stay alive until TearDown or until their method destroyed them.
        tree t;
        t.root = node("root");
        t.a = node("a", t.root);
        t.b = node("b", t.root);
        t.c = node("c", t.root);
        t.a1 = node("a1", t.a);
        object_set_focus(nullptr);
        events.clear();
        // Taken before the arguments are pushed. After the call and the pops in check the pointer
        // must be back here, which finds a native that pops too little or pushes one result too
        // many.
        uint64_t top = vm_state.registers[VM_R_SP];
        c.push(t);
        call(c.method);
        c.check(t);
        EXPECT_EQ(vm_state.registers[VM_R_SP], top) << c.method;
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK) << c.method;
    }

    // Edge cases of the sibling walk and the focus function.
    object_header *alone = node("alone");
    object_header *p = node("p"), *last = node("last", p);
    struct edge_case {
        const char *method;
        object_header *self;
    };
    // The walk does not wrap round at the ends, and an object without a parent has no siblings, so
    // sibling_first and sibling_last answer null and not the object itself.
    for (const edge_case &e : {edge_case{"sibling_next", last}, edge_case{"sibling_previous", last},
                               edge_case{"sibling_first", alone}, edge_case{"sibling_last", alone},
                               edge_case{"child_first", alone}}) {
        vm_push_object(e.self);
        call(e.method);
        EXPECT_EQ(vm_pop_object(), nullptr) << e.method;
    }
    vm_push_object(alone);
    call("children");
    object_header *empty = vm_pop_object();
    made.push_back(empty);
    // An object without children gives an ARRAY with no elements. Null is the answer for a null
    // receiver or when memory is short, so the two cases can be told apart.
    EXPECT_EQ(reinterpret_cast<array_object *>(empty)->table->count, 0);

    method_descriptor *focus = find_method(atom_intern_name("focus"), TYPE_NONE);
    ASSERT_NE(focus, nullptr);
    EXPECT_EQ(focus->self_type, TYPE_NONE);
    object_set_focus(alone);
    focus->native();
    EXPECT_EQ(vm_pop_object(), alone);
    // Cleared so that the focus does not stay on an object that TearDown is about to free.
    object_set_focus(nullptr);
}

// Every method accepts a null object: nothing happens, results are empty.
TEST_F(Objects, EveryMethodAcceptsANullObject)
{
    // A live object takes the focus first, so that grab_focus on null can be seen to leave it
    // where it was.
    object_header *focused = node("focused");
    object_set_focus(focused);
    for (const char *name : object_methods) {
        method_descriptor *m = own_method(name);
        ASSERT_NE(m, nullptr) << name;
        uint64_t top = vm_state.registers[VM_R_SP];
        vm_push_object(nullptr);
        for (int32_t i = 0; i < m->param_count; i++) {
            uint64_t zero = 0;
            // Pushes a zero of the declared size for each parameter, which is a null object, a
            // null string or the number 0 by type. The buffer is eight bytes, so this holds for
            // parameter types of at most that size.
            vm_push_bytes(&zero, type_size(m->param_types[i]));
        }
        m->native();
        // Results come off the stack in the reverse of the order they were pushed, so the loop
        // starts with the last declared one.
        for (int32_t i = m->result_count - 1; i >= 0; i--) {
            int32_t type = m->result_types[i];
            if (type_kind(type) == KIND_STRING) {
                EXPECT_EQ(pop_text(), "") << name;
            } else {
                // Set to zero first, because a result narrower than eight bytes fills only part of
                // it and the comparison covers the whole value.
                uint64_t value = 0;
                vm_pop_bytes(&value, type_size(type));
                EXPECT_EQ(value, 0u) << name;
            }
        }
        EXPECT_EQ(vm_state.registers[VM_R_SP], top) << name;
        EXPECT_EQ(vm_state.stack_fault, VM_STACK_OK) << name;
    }
    EXPECT_EQ(object_focus(), focused);
    EXPECT_EQ(object_render_root(), nullptr); // render_from(null): the system object
}

TEST_F(Objects, NameAndTypeTexts)
{
    // A null object and an unnamed one give different texts: "(null)" here and an empty string for
    // the unnamed object below.
    EXPECT_EQ(std::u16string(object_name_string(nullptr)), u"(null)");
    EXPECT_EQ(std::u16string(type_name_string(nullptr)), u"(null)");
    EXPECT_EQ(std::u16string(object_name_string(node(nullptr))), u"");
    EXPECT_EQ(std::u16string(type_name_string(node("n"))), u"probe");
    object_header *grid = object_create(type_make_array(probe_type, 2));
    made.push_back(grid);
    // An array object is named after its element type with one pair of brackets for each
    // dimension, so two dimensions of probe give "probe[][]".
    EXPECT_EQ(std::u16string(type_name_string(grid)), u"probe[][]");
}

} // namespace
